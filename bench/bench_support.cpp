/*
 * Starts child programs, cuts their output into lines and reads their resource use.
 * Program::start() makes the pipes, spawns the child and launches the reader thread last; that
 * thread runs until both streams reach end of file or the wake pipe turns readable. Counts and the
 * last error line pass from it to callers under mutex_, with changed_ waking a waiting caller.
 * pid_ and reaped_ have no lock, so calls that reap, signal or read /proc must not overlap.
 * Destruction stops the child, then wakes and joins the reader, and only then closes the
 * descriptors.
 */
#include "bench/bench_support.h"

#include "tests/support/spawn_parts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace bench {
namespace {

// Leaves -1 behind, so closing the same variable twice, or one whose descriptor was moved out,
// does nothing.
void closeFd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-bench-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

bool ScratchDir::writeFile(std::string_view name, std::string_view content) const {
    const std::filesystem::path target = path_ / name;
    // The temporary sits beside its target because rename cannot cross filesystems.
    const std::filesystem::path temporary = path_ / (std::string(name) + ".new");
    {
        // The block closes the stream before the rename, so buffered bytes are written out before
        // the new name appears.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    return !error;
}

std::unique_ptr<Program> Program::start(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env,
                                         const std::vector<std::string>& watched, LineHandler onLine,
                                         std::chrono::milliseconds drainPause, std::string* error) {
    const auto fail = [error](const std::string& why) -> std::unique_ptr<Program> {
        if (error != nullptr) *error = why;
        return nullptr;
    };
    if (argv.empty() || argv.front().empty()) return fail("no program to start");

    // -1 marks an end that is not open, so closeAll() works whichever pipe2 call failed.
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    std::array<int, 2> wake{-1, -1};
    const auto closeAll = [&] {
        for (auto* pair : {&out, &err, &wake}) {
            closeFd((*pair)[0]);
            closeFd((*pair)[1]);
        }
    };
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0 ||
        ::pipe2(wake.data(), O_CLOEXEC) != 0) {
        // The message is built before closeAll(), since close may overwrite errno.
        const std::string why = std::string("pipe: ") + std::strerror(errno);
        closeAll();
        return fail(why);
    }

    spawn_parts::SpawnSetup setup;
    // The child performs these actions in the order added: the dup2 calls must precede the
    // closefrom, which closes the pipe ends they copy. The copies on 1 and 2 do not inherit
    // O_CLOEXEC and so survive the exec.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
    // The benchmark's simulator holds a pty master: the program must not inherit it.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    setup.startWithDefaultSignals();

    // posix_spawn takes pointers to mutable characters, hence local copies that must live until it
    // returns. It does not search PATH, so argv[0] must itself lead to the program, and it returns
    // its error number.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = spawn_parts::environmentWith(env);
    std::vector<char*> argPointers = spawn_parts::pointersTo(arguments);
    std::vector<char*> envPointers = spawn_parts::pointersTo(environment);
    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, argPointers[0], &setup.actions, &setup.attributes, argPointers.data(), envPointers.data());
    if (spawnError != 0) {
        closeAll();
        return fail("cannot start " + argv.front() + ": " + std::strerror(spawnError));
    }

    std::unique_ptr<Program> program(new Program());
    program->pid_ = pid;
    program->onLine_ = std::move(onLine);
    program->drainPause_ = drainPause;
    // Every watched text gets its entry here, before the reader runs; later code only looks
    // entries up, so an absent key means a text that is not watched.
    for (const std::string& text : watched) program->watched_[text] = 0;
    // Each exchange leaves -1, so closeAll() below closes just out[1] and err[1]. If the parent
    // kept those write ends, the reader would never see end of file.
    program->stdoutFd_ = std::exchange(out[0], -1);
    program->stderrFd_ = std::exchange(err[0], -1);
    program->wakeReadFd_ = std::exchange(wake[0], -1);
    program->wakeWriteFd_ = std::exchange(wake[1], -1);
    closeAll();  // the child's ends
    // Started once the fields it uses are set. The raw pointer stays valid because the destructor
    // joins this thread.
    program->reader_ = std::thread([raw = program.get()] { raw->readOutput(); });
    return program;
}

Program::~Program() {
    stop(std::chrono::milliseconds(500));
    // Stopping the child may not bring end of file, as a process it started can still hold the
    // write ends; the byte ends the reader's poll regardless.
    if (wakeWriteFd_ >= 0) {
        const char byte = 'x';
        [[maybe_unused]] const auto ignored = ::write(wakeWriteFd_, &byte, 1);
    }
    if (reader_.joinable()) reader_.join();
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    closeFd(wakeWriteFd_);
    closeFd(wakeReadFd_);
}

void Program::readOutput() {
    bool outOpen = true;
    bool errOpen = true;
    // Larger than a pipe holds, so that one read after a drain pause takes all
    // that is waiting: a smaller one would cap what the program may print per
    // pause and throttle it through a full pipe.
    std::vector<char> buffer(std::size_t{256} * 1024);
    while (outOpen || errOpen) {
        // poll skips negative descriptors and clears their revents, so a stream that has ended
        // cannot wake the loop again and again.
        std::array<pollfd, 3> fds{{{outOpen ? stdoutFd_ : -1, POLLIN, 0},
                                   {errOpen ? stderrFd_ : -1, POLLIN, 0},
                                   {wakeReadFd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents != 0) return;
        for (std::size_t i = 0; i < 2; ++i) {
            // Any event leads to a read, hang-up included: remaining data comes out first, then a
            // count of 0 closes the stream.
            if (fds[i].revents == 0) continue;
            const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
            if (i == 0) {
                // All lines completed by one read share one time stamp.
                takeStdout(chunk, Clock::now());
            } else {
                takeStderr(chunk);
            }
        }
        // The wake byte does not cut this sleep short, so destruction can wait up to one drain
        // pause.
        if (drainPause_.count() > 0) std::this_thread::sleep_for(drainPause_);
    }
}

// Joins lines split across reads: "ab\ncd" yields "ab" and keeps "cd"; a following "ef\n" yields
// "cdef". Text without a final newline is never reported.
void Program::takeStdout(std::string_view chunk, Clock::time_point seenAt) {
    partialOut_.append(chunk);
    std::size_t start = 0;
    bool counted = false;
    for (std::size_t end = partialOut_.find('\n'); end != std::string::npos; end = partialOut_.find('\n', start)) {
        const std::string_view line(partialOut_.data() + start, end - start);
        ++lines_;
        // Called without mutex_ held, so a handler may query the counts. The view points into
        // partialOut_ and must not be kept after the call.
        if (onLine_) onLine_(line, seenAt);
        {
            const std::scoped_lock lock(mutex_);
            for (auto& [text, seen] : watched_) {
                if (line.find(text) != std::string_view::npos) {
                    // A line counts once per watched text, however often it contains that text.
                    ++seen;
                    counted = true;
                }
            }
        }
        start = end + 1;
    }
    partialOut_.erase(0, start);
    if (counted) changed_.notify_all();
}

void Program::takeStderr(std::string_view chunk) {
    partialErr_.append(chunk);
    std::size_t start = 0;
    for (std::size_t end = partialErr_.find('\n'); end != std::string::npos; end = partialErr_.find('\n', start)) {
        // Blank lines are skipped so that they do not replace the last real message.
        if (end > start) {
            const std::scoped_lock lock(mutex_);
            lastError_ = partialErr_.substr(start, end - start);
        }
        start = end + 1;
    }
    partialErr_.erase(0, start);
}

std::size_t Program::linesContaining(std::string_view needle) const {
    const std::scoped_lock lock(mutex_);
    const auto found = watched_.find(needle);
    return found == watched_.end() ? 0 : found->second;
}

bool Program::waitForLineCount(std::string_view needle, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a count already reached returns at once; a text
    // not watched waits out the limit and gives false.
    return changed_.wait_for(lock, limit, [&] {
        const auto found = watched_.find(needle);
        return found != watched_.end() && found->second >= count;
    });
}

std::string Program::lastErrorLine() const {
    const std::scoped_lock lock(mutex_);
    return lastError_;
}

std::optional<unsigned long long> Program::cpuNanos() const {
    // Once reaped, the pid may belong to another process.
    if (reaped_) return std::nullopt;
    return readCpuNanos(pid_);
}

std::optional<unsigned long> Program::peakResidentKiB() const {
    if (reaped_) return std::nullopt;
    return readPeakResidentKiB(pid_);
}

bool Program::running() {
    if (reaped_) return false;
    return !reapWithin(std::chrono::milliseconds(0));
}

// Tries waitpid before looking at the clock, so a limit of 0 still makes one check. ECHILD means
// there is no child left to wait for and counts as ended.
bool Program::reapWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            reaped_ = true;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Program::stop(std::chrono::milliseconds grace) {
    // Until it is reaped, an ended child keeps its pid, so the signals below cannot reach a
    // stranger.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (reapWithin(grace)) return;
    ::kill(pid_, SIGKILL);
    reapWithin(std::chrono::seconds(5));
}

std::optional<unsigned long long> readCpuNanos(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    std::filesystem::directory_iterator entries(tasks, error);
    if (error) return std::nullopt;
    unsigned long long total = 0;
    for (const auto& task : entries) {
        // First field: time spent on a CPU, in nanoseconds.
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long onCpu = 0;
        // A thread that ends after being listed yields no number and adds nothing.
        if (schedstat >> onCpu) total += onCpu;
    }
    return total;
}

std::optional<unsigned long> readPeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmHWM:")) continue;
        // Drops the six characters of "VmHWM:"; extraction skips the blanks and stops before the
        // unit.
        std::istringstream value(line.substr(6));
        unsigned long kib = 0;
        if (value >> kib) return kib;
    }
    return std::nullopt;
}

Summary summarize(std::vector<double> values) {
    Summary summary;
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    const auto at = [&values](double share) {
        // Nearest rank: the smallest value with at least `share` of the sample at or below it.
        const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
        // With 25 values, p10 has rank ceil(2.5) = 3, index 2, and p99 has rank ceil(24.75) = 25,
        // index 24. The clamp keeps the index inside the sample.
        return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
    };
    summary.count = values.size();
    summary.min = values.front();
    summary.p10 = at(0.10);
    const std::size_t middle = values.size() / 2;
    // An even count averages the two middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    summary.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    summary.p99 = at(0.99);
    summary.max = values.back();
    return summary;
}

}  // namespace bench
