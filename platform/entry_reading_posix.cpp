#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/checked_open_posix.h"
#include "platform/entry_reading.h"

namespace platform {
namespace {

constexpr std::size_t kFirstReadChunk = 4096;

std::optional<std::string> refuseAllButRegular(const ExaminedEntry& entry) {
    if (entry.type == EntryType::regular) return std::nullopt;
    return std::string("not a regular file (") + describeEntryType(entry.type) + ")";
}

EntryReading readingFrom(CheckedOpen& opened) {
    EntryReading reading;
    reading.state = opened.state;
    reading.reason = std::move(opened.reason);
    reading.type = opened.entry.type;
    reading.identity = opened.entry.identity;
    reading.size = opened.entry.size;
    reading.modifiedNs = opened.entry.modifiedNs;
    return reading;
}

// Reads up to bound + 1 bytes: the one byte more tells a file longer than
// the bound from one exactly that long. `expected` is the size the
// examination saw: once that much is in and a read came back short, the file
// as examined has been read whole, and asking again for the end of it would
// decide nothing (files of /proc and /sys report no useful size and are read
// to their end).
// `fromStart` reads with pread from offset 0 (a descriptor read before).
bool readBounded(int fd, std::size_t bound, std::size_t expected, std::string& bytes, int& error,
                 bool fromStart = false) {
    const std::size_t most = bound + 1;
    bytes.resize(std::min(most, std::max(expected + 1, kFirstReadChunk)));
    std::size_t have = 0;
    while (have < most) {
        if (have == bytes.size()) bytes.resize(std::min(most, bytes.size() * 2));
        const std::size_t asked = bytes.size() - have;
        const ssize_t count = fromStart ? ::pread(fd, bytes.data() + have, asked, static_cast<off_t>(have))
                                        : ::read(fd, bytes.data() + have, asked);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            error = errno;
            bytes.clear();
            return false;
        }
        if (count == 0) break;
        have += static_cast<std::size_t>(count);
        if (expected > 0 && have >= expected && static_cast<std::size_t>(count) < asked) break;
    }
    bytes.resize(have);
    return true;
}


void markIfTooBig(EntryReading& reading, const std::filesystem::path& path, std::size_t bound) {
    if (reading.bytes.size() <= bound) return;
    reading.bytes.resize(bound);
    reading.state = EntryState::tooBig;
    reading.reason = withPath(path, "larger than " + std::to_string(bound) + " bytes; only the first " +
                                        std::to_string(bound) + " are read");
}

CheckedOpen openForReading(const std::filesystem::path& path, EntryRule rule) {
    // The entries read are mostly plain files or missing (a .speed entry, the
    // user pattern): looked at as themselves first, so that a missing one
    // costs one lookup.
    return openCheckedEntry(path, rule.followLinks ? LinkLookup::followWhenOne : LinkLookup::notFollowed,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY, refuseAllButRegular);
}

EntryReading readOpened(const std::filesystem::path& path, EntryRule rule, CheckedOpen& opened) {
    EntryReading reading = readingFrom(opened);
    if (opened.state != EntryState::ok) return reading;
    int error = 0;
    if (!readBounded(opened.descriptor.get(), rule.bound, static_cast<std::size_t>(opened.entry.size), reading.bytes,
                     error)) {
        reading.state = EntryState::cannotOpen;
        reading.reason = withPath(path, "cannot be read (" + systemReason(error) + ")");
        return reading;
    }
    markIfTooBig(reading, path, rule.bound);
    return reading;
}

}  // namespace

EntryReading readEntry(const std::filesystem::path& path, EntryRule rule) {
    CheckedOpen opened = openForReading(path, rule);
    return readOpened(path, rule, opened);
}

RereadEntry::~RereadEntry() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool RereadEntry::readAgain(const std::filesystem::path& path, EntryRule rule, EntryReading& reading) const {
    if (path != path_ || rule.bound != bound_ || rule.followLinks != followLinks_) return false;
    struct stat info {};
    const int looked = rule.followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (looked != 0 || !S_ISREG(info.st_mode) ||
        EntryIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)} != identity_) {
        return false;
    }
    // The descriptor kept was opened when the file could be read; a file made
    // unreadable since (its mode, owner or an ACL changed) must be decided as
    // a fresh open would decide it, so the kernel is asked with the
    // program's own credentials.
    const int lookup = AT_EACCESS | (rule.followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, lookup) != 0) return false;
    int error = 0;
    const std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    if (!readBounded(static_cast<int>(handle_), rule.bound, size, reading.bytes, error, true)) return false;
    reading.state = EntryState::ok;
    reading.type = EntryType::regular;
    reading.identity = identity_;
    markIfTooBig(reading, path, rule.bound);
    return true;
}

EntryReading RereadEntry::read(const std::filesystem::path& path, EntryRule rule) {
    if (handle_ >= 0) {
        EntryReading again;
        if (readAgain(path, rule, again)) return again;
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    CheckedOpen opened = openForReading(path, rule);
    EntryReading reading = readOpened(path, rule, opened);
    if (reading.state == EntryState::ok || reading.state == EntryState::tooBig) {
        handle_ = opened.descriptor.release();
        path_ = path;
        bound_ = rule.bound;
        followLinks_ = rule.followLinks;
        identity_ = reading.identity;
    }
    return reading;
}

namespace {

// Appends up to `count` bytes read from `fd` to `bytes`; fewer at the file's end.
bool readMore(int fd, std::size_t count, std::string& bytes, int& error) {
    std::size_t have = bytes.size();
    bytes.resize(have + count);
    const std::size_t most = bytes.size();
    while (have < most) {
        const ssize_t got = ::read(fd, bytes.data() + have, most - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            bytes.clear();
            return false;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return true;
}

}  // namespace

EntryReading readEntryByHead(const std::filesystem::path& path, bool followLinks, std::size_t head,
                             const LengthFromHead& lengthFor) {
    CheckedOpen opened = openCheckedEntry(path, followLinks, O_RDONLY | O_NONBLOCK | O_NOCTTY, refuseAllButRegular);
    EntryReading reading = readingFrom(opened);
    if (opened.state != EntryState::ok) return reading;
    int error = 0;
    bool read = readMore(opened.descriptor.get(), head, reading.bytes, error);
    if (read) {
        const std::size_t length = lengthFor(reading.bytes, opened.entry.size);
        if (length > reading.bytes.size() && reading.bytes.size() == head) {
            read = readMore(opened.descriptor.get(), length - head, reading.bytes, error);
        }
    }
    if (!read) {
        reading.state = EntryState::cannotOpen;
        reading.reason = withPath(path, "cannot be read (" + systemReason(error) + ")");
    }
    return reading;
}

EntryReading examineEntry(const std::filesystem::path& path, bool followLinks) {
    CheckedOpen examinedOnly = examineOnly(path, followLinks);
    if (examinedOnly.state == EntryState::ok) {
        if (const auto why = refuseAllButRegular(examinedOnly.entry)) {
            examinedOnly.state = EntryState::notRegular;
            examinedOnly.reason = withPath(path, *why);
        }
    }
    return readingFrom(examinedOnly);
}

bool removeExaminedEntry(const std::filesystem::path& path, const EntryReading& examinedEntry) {
    if (examinedEntry.type == EntryType::none || examinedEntry.type == EntryType::directory) return false;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path aside = path.parent_path() / ("." + path.filename().string() + ".removed." +
                                                              std::to_string(::getpid()) + "." + std::to_string(stamp));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        return errno == ENOENT;  // someone else removed it already
    }
    struct stat info {};
    const bool same = ::lstat(aside.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
                      EntryIdentity{static_cast<std::uint64_t>(info.st_dev),
                                    static_cast<std::uint64_t>(info.st_ino)} == examinedEntry.identity;
    if (same) return ::unlink(aside.c_str()) == 0 || errno == ENOENT;
    // Not the entry examined: it was put there after the examination and is
    // somebody's (a new pattern); it goes back unless yet another took its name.
    ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return false;
}

}  // namespace platform
