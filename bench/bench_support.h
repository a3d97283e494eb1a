// Helpers of the process-level benchmark: a scratch state directory, the real
// programs as child processes with time-stamped output lines, figures read
// from /proc, and order statistics.
//
// How this works
// - ScratchDir makes a private directory under /tmp and removes it again.
// - Program starts a built program with posix_spawn. Its standard output and
//   standard error are pipes that one reader thread drains at once, so the
//   program never blocks on a full pipe (which would slow it down and spoil
//   every figure). Output is not kept: each complete stdout line is handed,
//   with the steady_clock time it was read, to a line handler (on the reader
//   thread: keep it short). With a drain pause the reader waits that long
//   after each read, so a program that prints several lines per row does not
//   wake the benchmark several times per row (the pipe holds 64 KiB meanwhile;
//   each read takes all of it).
//   Lines containing one of the watched texts given at
//   start are counted, so the benchmark can wait for a state ("Trying Hard!").
//   The last stderr line is kept for messages.
// - cpuNanos() sums the run time of every thread from /proc/<pid>/task/*/schedstat
//   (nanoseconds; /proc/<pid>/stat counts in 10 ms ticks, too coarse for 1% of a
//   core over a few seconds); peakResidentKiB() reads VmHWM from /proc/<pid>/status; stop() ends it with SIGTERM (SIGKILL after a
//   grace period) and reaps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

class ScratchDir {
public:
    ScratchDir();  // path() is empty when the directory cannot be made
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // Replaces <dir>/<name> through a temporary file and a rename, so a
    // program polling it never reads half a file. False on failure.
    bool writeFile(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

using LineHandler = std::function<void(std::string_view line, Clock::time_point seenAt)>;

class Program {
public:
    // nullptr (and `error` filled) when the program cannot be started. `env`
    // entries are added to (or override) this process's environment.
    static std::unique_ptr<Program> start(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& watched, LineHandler onLine,
                                          std::chrono::milliseconds drainPause, std::string* error);
    ~Program();  // stops the program if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] std::size_t linesSeen() const noexcept { return lines_.load(); }
    // Lines so far that contain the watched text `needle` (0 for a text not watched).
    [[nodiscard]] std::size_t linesContaining(std::string_view needle) const;
    // Waits until at least `count` such lines have been seen; false after `limit`.
    bool waitForLineCount(std::string_view needle, std::size_t count, std::chrono::milliseconds limit);
    [[nodiscard]] std::string lastErrorLine() const;

    // CPU time of all threads so far, in nanoseconds; nullopt once gone.
    [[nodiscard]] std::optional<unsigned long long> cpuNanos() const;
    // VmHWM (peak resident set) in KiB; nullopt once gone.
    [[nodiscard]] std::optional<unsigned long> peakResidentKiB() const;
    // True while the process has not ended.
    [[nodiscard]] bool running();

    // SIGTERM, then SIGKILL after `grace`; reaps. Safe to call twice.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    Program() = default;
    void readOutput();
    void takeStdout(std::string_view chunk, Clock::time_point seenAt);
    void takeStderr(std::string_view chunk);
    bool reapWithin(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    int wakeWriteFd_ = -1;
    int wakeReadFd_ = -1;
    LineHandler onLine_;
    std::chrono::milliseconds drainPause_{0};
    std::atomic<std::size_t> lines_{0};
    std::string partialOut_;
    std::string partialErr_;

    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable changed_;
    std::map<std::string, std::size_t, std::less<>> watched_;  // text -> lines containing it
    std::string lastError_;
    std::thread reader_;
};

// /proc readers for a process that may be gone (then nullopt).
[[nodiscard]] std::optional<unsigned long long> readCpuNanos(pid_t pid);
[[nodiscard]] std::optional<unsigned long> readPeakResidentKiB(pid_t pid);

// Order statistics of a sample (microseconds or any unit); all zero when empty.
struct Summary {
    std::size_t count = 0;
    double min = 0;
    double p10 = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};
[[nodiscard]] Summary summarize(std::vector<double> values);

}  // namespace bench
