/*
 * Runs a child program and lets the benchmark thread follow it. The child's reader thread passes
 * every output line to the caller's handler and then to count(), which raises the tallies in
 * watched_ under mutex_ and wakes waitForLineCount(). CPU time and peak memory come from /proc by
 * the child's pid, so they can be had only until stop(). The destructor must end the reader thread
 * before the tallies go.
 */
#include "bench/host/measured_program.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace bench {
namespace {

std::optional<unsigned long long> readCpuNanos(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    std::filesystem::directory_iterator entries(tasks, error);
    // A process that is gone has no task directory, which gives nullopt instead of a misleading
    // zero.
    if (error) return std::nullopt;
    unsigned long long total = 0;
    for (const auto& task : entries) {
        // First field: time spent on a CPU, in nanoseconds.
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long onCpu = 0;
        // A thread may end between the listing and this read; the failed read then adds nothing
        // and the walk goes on.
        if (schedstat >> onCpu) total += onCpu;
    }
    return total;
}

std::optional<unsigned long> readPeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmHWM:")) continue;
        // Six characters skip "VmHWM:"; the extraction then passes over blanks and stops before
        // the unit, so "VmHWM:   5120 kB" gives 5120.
        std::istringstream value(line.substr(6));
        unsigned long kib = 0;
        if (value >> kib) return kib;
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<MeasuredProgram> MeasuredProgram::start(const std::vector<std::string>& argv,
                                                        const std::map<std::string, std::string>& env,
                                                        const std::vector<std::string>& watched, LineHandler onLine,
                                                        std::chrono::milliseconds drainPause, std::string* error) {
    std::unique_ptr<MeasuredProgram> program(new MeasuredProgram());
    // Every key is entered before the child starts. count() only raises existing entries, so a
    // text left out here stays at 0 for good.
    for (const std::string& text : watched) program->watched_[text] = 0;
    test_support::SpawnOptions options;
    options.stdoutReader = test_support::StdoutReader::handingLines;
    options.readPause = drainPause;
    // The program object outlives its child (stop() and the destructor end the
    // child, and with it the reader thread, first).
    options.onStdoutLine = [raw = program.get(), onLine = std::move(onLine)](std::string_view line,
                                                                             Clock::time_point readAt) {
        // The handler runs before the tally, so once waitForLineCount() returns, the handler has
        // already finished with the line that ended the wait.
        if (onLine) onLine(line, readAt);
        raw->count(line);
    };
    program->child_ = test_support::ChildProcess::spawn(argv, env, options, error);
    if (!program->child_) return nullptr;
    return program;
}

// Members are destroyed in reverse order of declaration, so without the explicit reset watched_,
// changed_ and mutex_ would go while the reader thread could still call count().
MeasuredProgram::~MeasuredProgram() {
    stop(std::chrono::milliseconds(500));
    child_.reset();  // ends the reader thread, which counts into the members below
}

// One line raises every watched text it contains, but each by one only, however often the text
// occurs in it.
void MeasuredProgram::count(std::string_view line) {
    bool counted = false;
    {
        const std::scoped_lock lock(mutex_);
        for (auto& [text, seen] : watched_) {
            if (line.find(text) != std::string_view::npos) {
                ++seen;
                counted = true;
            }
        }
    }
    if (counted) changed_.notify_all();
}

std::size_t MeasuredProgram::linesContaining(std::string_view needle) const {
    const std::scoped_lock lock(mutex_);
    const auto found = watched_.find(needle);
    return found == watched_.end() ? 0 : found->second;
}

// The count runs from the program's start, not from this call, so a number already reached returns
// at once. To wait for a new line, pass linesContaining() plus one. A text not watched uses up the
// whole limit and gives false.
bool MeasuredProgram::waitForLineCount(std::string_view needle, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        const auto found = watched_.find(needle);
        return found != watched_.end() && found->second >= count;
    });
}

std::string MeasuredProgram::lastErrorLine() const {
    const std::vector<std::string> lines = test_support::completeLines(child_->stderrText());
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!line->empty()) return *line;
    }
    return {};
}

std::optional<unsigned long long> MeasuredProgram::cpuNanos() const {
    // After stop() the child has been reaped and the kernel may give its pid to another process.
    if (stopped_) return std::nullopt;
    return readCpuNanos(child_->pid());
}

std::optional<unsigned long> MeasuredProgram::peakResidentKiB() const {
    if (stopped_) return std::nullopt;
    return readPeakResidentKiB(child_->pid());
}

void MeasuredProgram::stop(std::chrono::milliseconds grace) {
    if (stopped_ || !child_) return;
    // Set before the signals, so a later call, the destructor's included, returns at once and the
    // first call's grace is the one that counts.
    stopped_ = true;
    child_->sendSignal(SIGTERM);
    if (child_->waitForExit(grace)) return;
    child_->sendSignal(SIGKILL);
    child_->waitForExit(std::chrono::seconds(5));
}

}  // namespace bench
