// The console's events: what the event streams (GET /api/events) send and
// how many may be open.
//
// How this works
// - StateWatcher's thread looks at the state directory every period (and at
//   once when poked after a write) and numbers each change of the mode file,
//   the pending pattern or the port names; each open stream waits for a
//   number it has not sent and sends the new state.
// - It also follows the programs' status entries: woken by inotify on the
//   runtime directory as soon as an entry is replaced, and judged again every
//   period (a killed program renews nothing). Their view is numbered apart
//   and sent as an event of its own ("programs"), several times a second
//   while a program runs, so that the page's "Now showing" strip keeps up.
// - StreamSlot caps the open streams below the server's worker count, so
//   open pages never starve the other requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace display_ctl::console {

// Looks at the state directory every period (or at once when poked) and
// numbers each change, so that every stream can tell what it has not sent.
class StateWatcher {
public:
    struct Snapshot {
        std::uint64_t generation = 0;  // counts every change below
        std::uint64_t stateGeneration = 0;
        std::string data;  // the mode and the pattern: one line of JSON
        std::uint64_t programsGeneration = 0;
        std::string programs;  // the programs as they run now: one line of JSON
    };

    StateWatcher(std::filesystem::path stateDir, std::chrono::milliseconds period);
    ~StateWatcher() { stop(); }
    StateWatcher(const StateWatcher&) = delete;
    StateWatcher& operator=(const StateWatcher&) = delete;

    Snapshot current() const;

    // The snapshot once its generation differs from `seen`, or nullopt after
    // `limit` or once stopping.
    std::optional<Snapshot> waitForChange(std::uint64_t seen, std::chrono::milliseconds limit);

    bool stopping() const;

    // Looks at once (after a write of our own).
    void poke();

    // Ends the thread and every wait; callable from any thread.
    void stop();

private:
    void watch(const std::stop_token& stop);
    void refresh();

    const std::filesystem::path stateDir_;
    const std::filesystem::path runtimeDir_;
    const std::chrono::milliseconds period_;
    std::mutex refreshing_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Snapshot snapshot_;
    std::string ports_;
    bool stopping_ = false;
    std::jthread thread_;  // last: started once everything else exists
};

// One of the capped event streams; the slot is given back when the stream's
// provider is destroyed, however the stream ended.
class StreamSlot {
public:
    // A slot while fewer than `most` are taken, else nullptr.
    static std::shared_ptr<StreamSlot> take(std::atomic<int>& open, int most);
    ~StreamSlot() { --open_; }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    explicit StreamSlot(std::atomic<int>& open) : open_(open) {}
    std::atomic<int>& open_;
};

// One server-sent event carrying `data`, a line of JSON.
std::string eventText(const std::string& data, std::string_view name = "state");

// Both programs as `status --json` shows them under "programs", with the time
// they were judged at ("now", ms since the epoch) and, for the player's
// picture, a version that changes when the file is replaced.
nlohmann::json programsView(const std::filesystem::path& runtimeDir);

}  // namespace display_ctl::console
