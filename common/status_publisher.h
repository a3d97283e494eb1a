// The thread that publishes a program's status entry (state/program_status.h)
// in the runtime directory: every 150 ms while rows go out, every 240 ms
// while the program waits, whether or not anything changed, it
// copies the program's activity (common/program_activity.h), works out the
// rows a second and replaces the entry atomically. It never holds anything the
// row's road takes but the activity's brief text lock.
//
// An entry that cannot be written costs one standard error line when the
// failure starts, and nothing else; the program goes on. TESSALINE_PUBLISH=0
// in the environment (read once, at start) turns publishing off, for the
// benchmark that measures what it costs. On Windows nothing is published.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/program_activity.h"
#include "state/program_status.h"

namespace common {

class StatusPublisher {
public:
    StatusPublisher(state::ProgramKind kind, const ProgramActivity& activity);
    StatusPublisher(const StatusPublisher&) = delete;
    StatusPublisher& operator=(const StatusPublisher&) = delete;
    ~StatusPublisher();

    // Starts the thread (after the console control is installed, so that it
    // inherits the blocked signals). Does nothing when publishing is off.
    void start();
    // Stops the thread and marks the entry ended. Safe to call twice and from
    // the signal thread.
    void end();

    // While rows go out the entry follows them closely; while the program
    // waits only the renewal changes, so it is renewed more slowly, still
    // well within the second after which a reader calls it stale.
    static constexpr std::chrono::milliseconds kRenewal{150};
    static constexpr std::chrono::milliseconds kWaitingRenewal{240};

private:
    void run();
    // Writes the entry; returns how long until the next renewal.
    std::chrono::milliseconds publish(bool ended);
    double rowsPerSecond(std::uint64_t rowsSent);

    state::ProgramKind kind_;
    const ProgramActivity& activity_;
    std::filesystem::path path_;
    state::ProgramStatus identity_;

    std::mutex mutex_;  // the stop flag
    std::condition_variable wake_;
    bool stopping_ = false;
    bool ended_ = false;
    std::mutex publishMutex_;  // the writing of the entry and what it keeps below
    bool failing_ = false;  // the last write failed: its line was printed
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
    std::thread thread_;
};

}  // namespace common
