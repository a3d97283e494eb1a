/*
 * Starts a program under test with its standard streams on pipes and lets the test wait for its
 * output, signal it, feed it and collect its exit. spawn() sets up the pipes and starts one reader
 * thread per child, which gathers output until both streams end or the destructor wakes it. The
 * collected text and the end-of-output flag are shared with the test's thread under mutex_, and
 * changed_ announces each change. The exit state has no lock, so waiting, signalling and asking
 * for CPU time belong on one thread. Once a child has been reaped its pid is not used again.
 */
#include "tests/support/child_process.h"

#include "tests/support/spawn_parts.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace test_support {
namespace {

constexpr std::string_view kSetpriv = "/usr/bin/setpriv";
// Limits the wait for the end of output after an exit, because a process the child left behind may
// still hold the pipes open.
constexpr std::chrono::milliseconds kDrainLimit{2000};

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The empty needle is answered
// first, since the search would otherwise find it at the same place forever.
std::size_t countOccurrences(const std::string& text, std::string_view needle) {
    if (needle.empty()) return 0;
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// Resets the caller's variable as well, so closing twice is harmless and cannot hit a descriptor
// number that has been given out again.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

double secondsOf(const rusage& usage) {
    const auto toSeconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// Copies `program` into a fresh directory that every user may enter and
// returns the directory; empty (and `why` filled) on failure.
std::filesystem::path copyForEveryone(const std::filesystem::path& program, std::string& why) {
    // mkdtemp replaces the six X in place, so the string must be writable, and it holds the real
    // directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-exec-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        why = std::string("mkdtemp: ") + std::strerror(errno);
        return {};
    }
    const std::filesystem::path dir = pattern;
    std::error_code failure;
    // mkdtemp creates the directory for its owner only; without wider permissions the other user
    // could not reach the copy.
    std::filesystem::permissions(dir, std::filesystem::perms(0755), failure);
    if (!failure) std::filesystem::copy_file(program, dir / program.filename(), failure);
    if (failure) {
        // The message is put together before the clean-up, because remove_all overwrites the same
        // error code.
        why = "cannot copy " + program.string() + ": " + failure.message();
        std::filesystem::remove_all(dir, failure);
        return {};
    }
    return dir;
}

}  // namespace

// Returns null and fills `error`, if given, when anything fails before or during the start; pipes
// and the copied program are cleaned up on those paths. On success the returned object owns the
// descriptors, the copy and the process.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  const SpawnOptions& options, std::string* error) {
    const auto fail = [&](const std::string& why) -> std::unique_ptr<ChildProcess> {
        if (error) *error = why;
        return nullptr;
    };
    if (argv.empty() || argv.front().empty()) return fail("no program to start (empty path)");

    std::vector<std::string> arguments;
    std::filesystem::path programCopyDir;
    if (options.asOrdinaryUser) {
        std::string why;
        const std::filesystem::path program = argv.front();
        programCopyDir = copyForEveryone(program, why);
        if (programCopyDir.empty()) return fail(why);
        // setpriv drops the user, group and extra groups and then becomes the program by exec, so
        // the pid from the spawn is the program's own. The "--" keeps setpriv from taking later
        // arguments as its options.
        arguments = {std::string(kSetpriv), "--reuid=" + std::to_string(kOrdinaryUser),
                     "--regid=" + std::to_string(kOrdinaryUser), "--clear-groups", "--",
                     (programCopyDir / program.filename()).string()};
        arguments.insert(arguments.end(), argv.begin() + 1, argv.end());
    } else {
        arguments = argv;
    }
    std::vector<std::string> environment = spawn_parts::environmentWith(env);
    std::vector<char*> argPointers = spawn_parts::pointersTo(arguments);
    // The path is saved before the argument list may be emptied: with emptyArgv the program still
    // has to be found, although it then receives no argument at all, not even its name.
    char* const program = argPointers[0];
    if (options.emptyArgv) argPointers = {nullptr};
    std::vector<char*> envPointers = spawn_parts::pointersTo(environment);

    std::array<int, 2> outPipe{-1, -1};
    std::array<int, 2> errPipe{-1, -1};
    std::array<int, 2> inPipe{-1, -1};
    std::array<int, 2> wakePipe{-1, -1};
    const auto closeAll = [&] {
        for (auto* pipe : {&outPipe, &errPipe, &inPipe, &wakePipe}) {
            closeFd((*pipe)[0]);
            closeFd((*pipe)[1]);
        }
    };
    // Close-on-exec keeps the original descriptors out of programs started elsewhere in the test
    // at the same time. The copies that dup2 makes in the child do not inherit the flag and so
    // survive the exec.
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0 ||
        ::pipe2(wakePipe.data(), O_CLOEXEC) != 0 || (options.stdinPipe && ::pipe2(inPipe.data(), O_CLOEXEC) != 0)) {
        const std::string why = std::string("pipe: ") + std::strerror(errno);
        closeAll();
        return fail(why);
    }

    spawn_parts::SpawnSetup setup;
    if (options.stdinPipe) {
        // File actions run in the order they are added. The dup2 calls must therefore come before
        // the closefrom below, which closes the originals they copy from.
        posix_spawn_file_actions_adddup2(&setup.actions, inPipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], STDERR_FILENO);
    // Descriptors of the test (a simulator's pty master, other children's
    // pipes) must not leak into the program under test.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
    }
    // Signals the test ignores would stay ignored across the exec and change how the program
    // reacts to them.
    setup.startWithDefaultSignals();

    pid_t pid = -1;
    // posix_spawn returns the error number itself, which is why errno is not consulted.
    const int spawnError =
        ::posix_spawn(&pid, program, &setup.actions, &setup.attributes, argPointers.data(), envPointers.data());
    if (spawnError != 0) {
        closeAll();
        std::error_code ignored;
        if (!programCopyDir.empty()) std::filesystem::remove_all(programCopyDir, ignored);
        return fail("cannot start " + arguments.front() + ": " + std::strerror(spawnError));
    }

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->programCopyDir_ = programCopyDir;
    child->pid_ = pid;
    child->stdoutFd_ = outPipe[0];
    child->stderrFd_ = errPipe[0];
    child->stdinFd_ = inPipe[1];
    child->wakeReadFd_ = wakePipe[0];
    child->wakeFd_ = wakePipe[1];
    // These ends now belong to the child object, so they are marked -1 to keep closeAll away from
    // them. What closeAll still closes matters: while the parent held a write end of an output
    // pipe, the reader would never see the end of that stream.
    outPipe[0] = errPipe[0] = inPipe[1] = wakePipe[0] = wakePipe[1] = -1;
    closeAll();  // the child's ends
    // In any other mode the reader leaves standard output alone. The pipe can then fill up and
    // block the program, unless the read end is closed as well.
    child->readStdout_ =
        options.stdoutReader == StdoutReader::reading || options.stdoutReader == StdoutReader::handingLines;
    if (options.stdoutReader == StdoutReader::handingLines) child->onStdoutLine_ = options.onStdoutLine;
    child->readPause_ = options.readPause;
    // With no read end left, the program's writes to standard output fail with a broken pipe. This
    // has to happen before the reader starts.
    if (options.stdoutReader == StdoutReader::closed) closeFd(child->stdoutFd_);
    // Started last, because the thread uses the descriptors and options set above without taking
    // the lock.
    child->reader_ = std::thread([raw = child.get()] { raw->readOutput(); });
    return child;
}

// The order matters: end and reap the process, wake and join the reader, and only then close the
// descriptors. Closing earlier would let the reader poll numbers that may already belong to
// something else.
ChildProcess::~ChildProcess() {
    if (!exit_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        rusage usage{};
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
    }
    // The end of output cannot be relied on to stop the reader, as a descendant of the killed
    // process may keep the pipes open. One byte in the wake pipe ends the loop regardless.
    if (wakeFd_ >= 0) {
        const char stop = 'x';
        [[maybe_unused]] const auto ignored = ::write(wakeFd_, &stop, 1);
    }
    if (reader_.joinable()) reader_.join();
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    closeFd(stdinFd_);
    closeFd(wakeFd_);
    closeFd(wakeReadFd_);
    std::error_code ignored;
    if (!programCopyDir_.empty()) std::filesystem::remove_all(programCopyDir_, ignored);
}

// Runs on the reader thread. poll waits on both streams and the wake pipe, and a stream that has
// ended is left out from then on.
void ChildProcess::readOutput() {
    bool stdoutOpen = readStdout_;
    bool stderrOpen = true;
    // Larger than a pipe holds, so that one read after a pause takes all that
    // is waiting: a smaller one would cap what the program may print per pause
    // and throttle it through a full pipe.
    std::vector<char> buffer(std::size_t{256} * 1024);
    while (stdoutOpen || stderrOpen) {
        // poll ignores a negative descriptor and reports no events for it, so a finished stream
        // needs no separate list.
        std::array<pollfd, 3> fds{{{stdoutOpen ? stdoutFd_ : -1, POLLIN, 0},
                                   {stderrOpen ? stderrFd_ : -1, POLLIN, 0},
                                   {wakeReadFd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not only POLLIN: when the writer has gone poll may report just a
            // hang-up, and the read that follows returns 0 and marks the stream as ended.
            if (fds[static_cast<std::size_t>(i)].revents == 0) continue;
            const ssize_t count = ::read(fds[static_cast<std::size_t>(i)].fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            // In this mode the text goes to the callback and not into stdout_, so stdoutText() and
            // the waits on standard output see nothing. The call is made without the lock, so a
            // callback may use the methods that take it.
            if (i == 0 && count > 0 && onStdoutLine_) {
                takeStdout({buffer.data(), static_cast<std::size_t>(count)}, std::chrono::steady_clock::now());
                continue;
            }
            std::lock_guard lock(mutex_);
            if (count <= 0) {
                (i == 0 ? stdoutOpen : stderrOpen) = false;
            } else {
                (i == 0 ? stdout_ : stderr_).append(buffer.data(), static_cast<std::size_t>(count));
            }
            changed_.notify_all();
        }
        if (readPause_.count() > 0) std::this_thread::sleep_for(readPause_);
    }
    std::lock_guard lock(mutex_);
    // Set on every way out of the loop, including a wake-up or a failed poll, so reap() is not
    // left waiting for its full limit.
    outputClosed_ = true;
    changed_.notify_all();
}

// Joins chunks into whole lines: "ab\ncd" hands over "ab" and keeps "cd", and a following "ef\n"
// hands over "cdef". Lines from one chunk share its read time. The view passed on is valid only
// during the call, since the buffer is cut afterwards, and an unfinished last line is not handed
// over.
void ChildProcess::takeStdout(std::string_view chunk, std::chrono::steady_clock::time_point readAt) {
    partialLine_.append(chunk);
    std::size_t start = 0;
    for (std::size_t end = partialLine_.find('\n'); end != std::string::npos; end = partialLine_.find('\n', start)) {
        onStdoutLine_(std::string_view(partialLine_).substr(start, end - start), readAt);
        start = end + 1;
    }
    partialLine_.erase(0, start);
}

// Returns a copy made under the lock, because the reader may append to the text at any moment.
std::string ChildProcess::stdoutText() const {
    std::lock_guard lock(mutex_);
    return stdout_;
}

std::string ChildProcess::stderrText() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::vector<std::string> ChildProcess::stdoutLines() const { return completeLines(stdoutText()); }

// Searches everything received so far, so output that came before the call counts too. True as
// soon as the needle has occurred `count` times, false when the limit runs out.
bool ChildProcess::waitForOutput(bool standardOutput, std::string_view needle, std::size_t count,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return countOccurrences(standardOutput ? stdout_ : stderr_, needle) >= count;
    });
}

bool ChildProcess::waitForStdout(std::string_view needle, std::chrono::milliseconds limit) {
    return waitForOutput(true, needle, 1, limit);
}

bool ChildProcess::waitForStdoutCount(std::string_view needle, std::size_t count, std::chrono::milliseconds limit) {
    return waitForOutput(true, needle, count, limit);
}

bool ChildProcess::waitForStderr(std::string_view needle, std::chrono::milliseconds limit) {
    return waitForOutput(false, needle, 1, limit);
}

// Records the result of the one successful wait4. Either the status or the signal is filled in,
// depending on how the process ended.
void ChildProcess::reap(int waitStatus, double cpu) {
    ExitInfo info;
    if (WIFEXITED(waitStatus)) info.status = WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) info.signal = WTERMSIG(waitStatus);
    exit_ = info;
    finalCpuSeconds_ = cpu;
    // The output is complete once both pipes have reached their end.
    std::unique_lock lock(mutex_);
    // The process can be gone while its last output is still in the pipes; returning at once could
    // give the caller truncated text.
    changed_.wait_for(lock, kDrainLimit, [this] { return outputClosed_; });
}

// Polls every 2 ms without blocking in wait4, so the limit can be kept; a limit of 0 checks
// exactly once. The first result is stored and returned from then on, because a process can be
// reaped only once.
std::optional<ExitInfo> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (exit_) return exit_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            reap(status, secondsOf(usage));
            return exit_;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Not a pure query: if the process has ended, this call reaps it and stores its exit.
bool ChildProcess::running() {
    return !waitForExit(std::chrono::milliseconds(0)).has_value();
}

bool ChildProcess::sendSignal(int sig) {
    // After the reaping the system may give the pid to another process. Until then the number
    // stays reserved, even if the child has already ended.
    if (exit_ || pid_ <= 0) return false;
    return ::kill(pid_, sig) == 0;
}

// A pipe may take only part of the bytes, so the loop goes on with the rest and blocks while the
// pipe is full. After false, some of the bytes may have been written already.
bool ChildProcess::writeStdin(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stdinFd_ < 0) return false;
        const ssize_t count = ::write(stdinFd_, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// The program then reads end-of-file once it has taken what is left in the pipe; later calls of
// writeStdin return false.
void ChildProcess::closeStdin() { closeFd(stdinFd_); }

// User plus system time. A running process is read from /proc; after the reaping that entry is
// gone, so the value wait4 delivered is used.
double ChildProcess::cpuSeconds() {
    if (exit_) return finalCpuSeconds_;
    std::ifstream statFile("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold blanks and parentheses: fields are
    // counted from the last ')'. utime and stime are fields 14 and 15.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return exit_ ? finalCpuSeconds_ : 0.0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The first field after the name is number 3, the state letter, so the count starts there.
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    // The kernel reports clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Text after the last line end is left out because it may still be growing: "a\nb" gives only "a".
// An empty line is kept as an empty string.
std::vector<std::string> completeLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace test_support
