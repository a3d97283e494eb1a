// A program of the project run as a child process for measuring.
//
// How this works
// - The process itself is a test_support::ChildProcess whose standard output
//   lines are handed over, not kept (StdoutReader::handingLines): the player
//   prints six lines a row for as long as it runs. Each line goes, with the
//   steady_clock time it was read, to the caller's line handler (on the reader
//   thread: keep it short). A drain pause makes the reader take the pipe in
//   batches, so a program printing several lines per row does not wake the
//   benchmark several times per row.
// - Lines containing one of the watched texts given at start are counted, so
//   the benchmark can wait for a state ("Trying Hard!").
// - cpuNanos() sums the run time of every thread from
//   /proc/<pid>/task/*/schedstat (nanoseconds; /proc/<pid>/stat counts in
//   10 ms ticks, too coarse for 1% of a core over a few seconds);
//   peakResidentKiB() reads VmHWM from /proc/<pid>/status.
// - stop() ends it with SIGTERM (SIGKILL after a grace period) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using LineHandler = test_support::StdoutLineHandler;

class MeasuredProgram {
public:
    // nullptr (and `error` filled) when the program cannot be started. `env`
    // entries are added to (or override) this process's environment.
    static std::unique_ptr<MeasuredProgram> start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::vector<std::string>& watched, LineHandler onLine,
                                                  std::chrono::milliseconds drainPause, std::string* error);
    ~MeasuredProgram();  // stops the program if it still runs
    MeasuredProgram(const MeasuredProgram&) = delete;
    MeasuredProgram& operator=(const MeasuredProgram&) = delete;

    // Lines so far that contain the watched text `needle` (0 for a text not watched).
    [[nodiscard]] std::size_t linesContaining(std::string_view needle) const;
    // Waits until at least `count` such lines have been seen; false after `limit`.
    bool waitForLineCount(std::string_view needle, std::size_t count, std::chrono::milliseconds limit);
    // The last line the program wrote to standard error, empty if none.
    [[nodiscard]] std::string lastErrorLine() const;

    // CPU time of all threads so far, in nanoseconds; nullopt once gone.
    [[nodiscard]] std::optional<unsigned long long> cpuNanos() const;
    // VmHWM (peak resident set) in KiB; nullopt once gone.
    [[nodiscard]] std::optional<unsigned long> peakResidentKiB() const;

    // SIGTERM, then SIGKILL after `grace`; reaps. Safe to call twice.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    MeasuredProgram() = default;
    void count(std::string_view line);

    std::unique_ptr<test_support::ChildProcess> child_;
    bool stopped_ = false;

    mutable std::mutex mutex_;  // guards watched_
    std::condition_variable changed_;
    std::map<std::string, std::size_t, std::less<>> watched_;  // text -> lines containing it
};

}  // namespace bench
