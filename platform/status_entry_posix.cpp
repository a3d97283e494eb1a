// The status entry's POSIX backend: mkstemp beside the entry, write, rename;
// kill(pid, 0) and /proc/<pid>/stat for the reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/entry_reading.h"
#include "platform/posix_io.h"
#include "platform/status_entry.h"
#include "platform/unique_descriptor_posix.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Enough for /proc/<pid>/stat, whose fields are all short but the name.
constexpr std::size_t kStatBound = 4096;

std::string systemReason(const fs::path& path, const char* step) {
    return path.string() + ": " + step + ": " + std::strerror(errno);
}

}  // namespace

bool publishingAvailable() { return true; }

bool replaceEntryAtomically(const fs::path& path, std::string_view bytes, std::string* reason) {
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file.valid()) {
        if (reason != nullptr) *reason = systemReason(path, "cannot make a temporary file");
        return false;
    }
    const fs::path temporary(name.data());
    const bool written = ::fchmod(file.get(), 0664) == 0 && writeAll(file.get(), bytes) && file.close();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (reason != nullptr) *reason = systemReason(path, written ? "cannot rename into place" : "cannot write");
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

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
