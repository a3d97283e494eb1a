// Publishing a small entry that other processes read while it is renewed, and
// the facts a reader needs to tell whether its writer still runs.
//
// POSIX: the entry is placed by file_placement.h (a hidden file in the same
// directory renamed over the old one), so a reader sees the old entry or the
// new one, never half of either. No fsync: the entry lives in a runtime
// directory that a reboot empties anyway, and it is renewed several times a
// second.
// Windows: the programs build without publishing; every call is a no-op.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether this build publishes at all (false on Windows).
bool publishingAvailable();

// Replaces `path` atomically with `bytes` (mode 0664: the operators' group
// may remove it). On failure returns false with a one-line reason.
bool replaceEntryAtomically(const std::filesystem::path& path, std::string_view bytes, std::string* reason);

// This process: its id and its start time in the kernel's clock ticks since
// boot (0 where the system does not show it).
struct ProcessIdentity {
    std::int64_t pid = 0;
    std::uint64_t startTime = 0;
};
ProcessIdentity currentProcess();

// What the system says about process `pid` now.
struct ProcessFacts {
    bool gone = false;                        // kill(pid, 0) says no such process
    std::optional<std::uint64_t> startTime;   // from /proc/<pid>/stat, where shown
};
ProcessFacts processFacts(std::int64_t pid);

// The start time field of a /proc/<pid>/stat text (the 22nd field, counted
// after the command name's closing parenthesis, which may hold anything).
std::optional<std::uint64_t> startTimeFromStat(std::string_view statText);

}  // namespace platform
