/*
 * Reserves a directory entry for the simulator's link and later restores what stood there. claim()
 * examines the entry, decides whether it may be replaced and saves it under a hidden name; the
 * link itself is made elsewhere, after the claim. The returned object carries the duty to restore,
 * which passes on with a move and is carried out by putBack() on destruction or on assignment over
 * it.
 */
#include "display_sim/port_entry.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace display_sim {
namespace {

constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

// The file type is tested first because st_rdev has a meaning only for device nodes.
bool isPseudoTerminalSlave(const struct stat& info) {
    return S_ISCHR(info.st_mode) && major(info.st_rdev) >= kFirstPtySlaveMajor &&
           major(info.st_rdev) <= kLastPtySlaveMajor;
}

// A link to nothing, or to a pseudo-terminal: nobody's real port.
bool isReplaceableLink(const std::filesystem::path& entry) {
    struct stat target {};
    // stat follows the link, so a dangling one fails here, whereas the lstat in claim() sees the
    // link itself.
    if (::stat(entry.c_str(), &target) != 0) return true;
    return isPseudoTerminalSlave(target);
}

std::string kindOf(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "a link to a device or file";
    if (S_ISREG(info.st_mode)) return "a regular file";
    if (S_ISDIR(info.st_mode)) return "a directory";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISCHR(info.st_mode)) return "a device";
    return "not a link to a pseudo-terminal";
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<PortEntry> PortEntry::claim(const std::filesystem::path& entry, bool replaceAnything,
                                          std::string* error) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
        // Nothing to save: the empty aside path tells putBack() to remove the link and restore
        // nothing.
        if (errno == ENOENT) return PortEntry(entry, {});
        if (error) *error = systemError("cannot examine " + entry.string());
        return std::nullopt;
    }
    // Only links qualify. A device node standing directly at the entry needs replaceAnything, even
    // if it is a pseudo-terminal.
    const bool replaceable = S_ISLNK(info.st_mode) && isReplaceableLink(entry);
    if (!replaceable && !replaceAnything) {
        if (error) {
            *error = entry.string() + " is " + kindOf(info) +
                     "; not replacing it (--force replaces it and puts it back at exit)";
        }
        return std::nullopt;
    }
    // Stays in the entry's directory because neither a hard link nor a rename can cross file
    // systems. For COM3 and process 42 the name is .COM3.display_sim-saved.42.
    const std::filesystem::path aside =
        entry.parent_path() / ("." + entry.filename().string() + ".display_sim-saved." + std::to_string(::getpid()));
    // A hard link of the entry itself (never of a link's target) keeps the
    // name in place until the published link is renamed over it.
    const int kept = S_ISDIR(info.st_mode) ? ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE)
                                           : ::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, aside.c_str(), 0);
    // Both calls fail if the hidden name already exists, so an entry saved earlier is not
    // overwritten.
    if (kept != 0) {
        if (error) *error = systemError("cannot keep " + entry.string() + " aside as " + aside.string());
        return std::nullopt;
    }
    return PortEntry(entry, aside);
}

// The source is emptied explicitly, since an empty entry_ is what makes its destructor do nothing.
PortEntry::PortEntry(PortEntry&& other) noexcept
    : entry_(std::exchange(other.entry_, {})), aside_(std::exchange(other.aside_, {})) {}

PortEntry& PortEntry::operator=(PortEntry&& other) noexcept {
    if (this != &other) {
        // The claim held so far is settled before its paths are overwritten; otherwise its saved
        // entry would stay hidden.
        putBack();
        entry_ = std::exchange(other.entry_, {});
        aside_ = std::exchange(other.aside_, {});
    }
    return *this;
}

PortEntry::~PortEntry() { putBack(); }

void PortEntry::putBack() noexcept {
    if (entry_.empty()) return;
    // Has to come before the rename below, which refuses to replace an existing name.
    removeOwnLink();
    if (aside_.empty()) {
        entry_.clear();
        return;
    }
    // Never over something an operator put there meanwhile: then what was
    // replaced stays under its hidden name.
    ::renameat2(AT_FDCWD, aside_.c_str(), AT_FDCWD, entry_.c_str(), RENAME_NOREPLACE);
    // Clearing the paths makes a second call return at once.
    entry_.clear();
    aside_.clear();
}

void PortEntry::removeOwnLink() const noexcept {
    struct stat info {};
    if (::lstat(entry_.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
    // The simulator's links: to a pseudo-terminal, or to nothing while unplugged.
    if (isReplaceableLink(entry_)) ::unlink(entry_.c_str());
}

}  // namespace display_sim
