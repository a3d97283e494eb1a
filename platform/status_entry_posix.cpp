// The status entry's POSIX backend: kill(pid, 0) and /proc/<pid>/stat for the
// reader (the entry itself is placed by file_placement).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/entry_reading.h"
#include "platform/status_entry.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Enough for /proc/<pid>/stat, whose fields are all short but the name.
constexpr std::size_t kStatBound = 4096;

}  // namespace

bool publishingAvailable() { return true; }

ProcessIdentity currentProcess() {
    ProcessIdentity self;
    self.pid = ::getpid();
    self.startTime = processFacts(self.pid).startTime.value_or(0);
    return self;
}

namespace {

// A process that has ended but whose parent has not reaped it yet (a zombie,
// state Z or X after the name) is there for kill(pid, 0), but gone.
bool endedButNotReaped(std::string_view statText) {
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return false;
    const auto state = statText.find_first_not_of(' ', close + 1);
    return state != std::string_view::npos && (statText[state] == 'Z' || statText[state] == 'X');
}

}  // namespace

ProcessFacts processFacts(std::int64_t pid) {
    ProcessFacts facts;
    if (pid <= 0) {
        facts.gone = true;
        return facts;
    }
    facts.gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    const EntryReading stat = readEntry(fs::path("/proc") / std::to_string(pid) / "stat", {kStatBound, true});
    if (stat.state == EntryState::ok || stat.state == EntryState::tooBig) {
        facts.startTime = startTimeFromStat(stat.bytes);
        facts.gone = facts.gone || endedButNotReaped(stat.bytes);
    }
    return facts;
}

}  // namespace platform
