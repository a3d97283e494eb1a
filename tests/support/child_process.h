// Runs a program of the project as a child process and watches its output.
//
// How this works
// - spawn() starts the program with posix_spawn. Its standard output and
//   standard error are pipes; one reader thread drains both into strings that
//   the test reads at any time (stdoutText(), stdoutLines(), waitForStdout()).
//   Standard input is /dev/null, or a pipe the test writes (writeStdin()).
//   A program that prints without end (a benchmark's long run) can have its
//   output lines handed over instead (StdoutReader::handingLines): each
//   complete line goes, with the moment it was read, to onStdoutLine on the
//   reader thread, and nothing is kept. With a read pause the reader waits that
//   long after each read, so that a program printing several lines per step is
//   drained in batches; each read takes all the pipe holds.
// - The child gets this process's environment plus `env` (entries there
//   override), default signal dispositions and an empty signal mask, and no
//   descriptor of ours but its three standard ones.
// - With SpawnOptions::asOrdinaryUser the program runs through
//   `setpriv --reuid=65534 --regid=65534 --clear-groups --`, so a test can show
//   what a non-root user sees (files and the pseudo-terminal must be reachable
//   by that user). The program itself is run from a copy in a directory every
//   user can enter, since the build tree may lie where that user cannot (a
//   clone under /root); the copy goes with the ChildProcess.
// - waitForExit() reaps the child; cpuSeconds() reads its CPU time from
//   /proc/<pid>/stat while it runs and from the reaped usage afterwards.
// - The destructor kills (SIGKILL) and reaps a child still running.
#pragma once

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

#include <sys/types.h>

namespace test_support {

// The user (and group) that SpawnOptions::asOrdinaryUser runs a program as:
// nobody, which owns nothing of the test's.
inline constexpr uid_t kOrdinaryUser = 65534;

// What becomes of the child's standard output pipe.
enum class StdoutReader {
    reading,  // drained into stdoutText()
    stalled,  // never read: the pipe fills and the child's writes wait
    closed,   // no reader: the child's writes fail with EPIPE
    handingLines,  // each complete line goes to SpawnOptions::onStdoutLine, nothing is kept
};

// Called on the reader thread (keep it short) with a line of standard output
// (without its line end) and the steady_clock time it was read.
using StdoutLineHandler = std::function<void(std::string_view line, std::chrono::steady_clock::time_point readAt)>;

struct SpawnOptions {
    std::filesystem::path workingDirectory;  // empty: the test's own
    bool asOrdinaryUser = false;             // run as kOrdinaryUser through setpriv
    bool stdinPipe = false;                  // false: stdin is /dev/null
    StdoutReader stdoutReader = StdoutReader::reading;
    StdoutLineHandler onStdoutLine;  // with StdoutReader::handingLines
    // How long the reader waits after each read (0: reads at once).
    std::chrono::milliseconds readPause{0};
    // The program gets no arguments at all, not even its own name, as a
    // careless launcher's execve(path, {NULL}, env) gives it. Not together
    // with asOrdinaryUser.
    bool emptyArgv = false;
};

struct ExitInfo {
    std::optional<int> status;  // exit code (0..255) when the child exited
    std::optional<int> signal;  // signal number when a signal ended it

    [[nodiscard]] bool exitedWith(int code) const { return status && *status == (code & 0xFF); }
    [[nodiscard]] bool killedBy(int sig) const { return signal && *signal == sig; }
};

class ChildProcess {
public:
    // Starts argv[0] (a path) with arguments argv[1...]. Returns nullptr and
    // fills `error` when the program cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env = {},
                                               const SpawnOptions& options = {}, std::string* error = nullptr);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // Everything read so far.
    [[nodiscard]] std::string stdoutText() const;
    [[nodiscard]] std::string stderrText() const;
    // Complete lines of standard output so far (without line ends); a last
    // line that has no line end yet is left out.
    [[nodiscard]] std::vector<std::string> stdoutLines() const;

    // Waits until standard output contains `needle` (at least `count` times).
    bool waitForStdout(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool waitForStdoutCount(std::string_view needle, std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool waitForStderr(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Waits for the child to end and reaps it; nullopt if it still runs after
    // `limit`. Once reaped, the output is complete (the pipes are drained up to
    // their end, for at most a couple of seconds) and every later call returns
    // the same result at once.
    std::optional<ExitInfo> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    [[nodiscard]] bool running();

    // Sends `sig` to the child; false if it has already been reaped.
    bool sendSignal(int sig);

    // Standard input (only with SpawnOptions::stdinPipe).
    bool writeStdin(std::string_view bytes);
    void closeStdin();

    // User + system CPU time consumed by the child so far, in seconds.
    [[nodiscard]] double cpuSeconds();

private:
    ChildProcess() = default;
    void readOutput();
    void takeStdout(std::string_view chunk, std::chrono::steady_clock::time_point readAt);
    bool waitForOutput(bool standardOutput, std::string_view needle, std::size_t count,
                       std::chrono::milliseconds limit);
    void reap(int waitStatus, double cpu);

    pid_t pid_ = -1;
    bool readStdout_ = true;
    StdoutLineHandler onStdoutLine_;
    std::chrono::milliseconds readPause_{0};
    std::string partialLine_;  // a handed-over line's start, reader thread only
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    int stdinFd_ = -1;
    int wakeFd_ = -1;  // write end of a pipe that tells the reader to stop
    int wakeReadFd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    bool outputClosed_ = false;

    std::optional<ExitInfo> exit_;
    double finalCpuSeconds_ = 0.0;
    std::thread reader_;
    std::filesystem::path programCopyDir_;  // removed on destruction when set
};

// The complete lines of `text` (without line ends); a last line that has no
// line end yet is left out.
[[nodiscard]] std::vector<std::string> completeLines(std::string_view text);

}  // namespace test_support
