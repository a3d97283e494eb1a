/*
 * Looks at a path through an O_PATH descriptor and, when asked, turns that descriptor into one fit
 * for real use. examineOnly() fills a CheckedOpen with the state, the facts from fstat and a
 * reason. openCheckedEntry() builds on it: the caller's refusal judges those facts, and only then
 * is the entry opened with the caller's flags. Each step that fails returns at once with its own
 * state. characterDeviceClass() stands apart and looks up device numbers in sysfs.
 */
#include "platform/checked_open_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace platform {
namespace {

EntryType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::regular;
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISLNK(mode)) return EntryType::link;
    if (S_ISFIFO(mode)) return EntryType::fifo;
    if (S_ISCHR(mode)) return EntryType::characterDevice;
    if (S_ISBLK(mode)) return EntryType::blockDevice;
    if (S_ISSOCK(mode)) return EntryType::socket;
    return EntryType::other;
}

ExaminedEntry examined(const struct stat& info) {
    ExaminedEntry entry;
    entry.type = typeOf(info.st_mode);
    // A negative st_size would turn into a huge unsigned number, so it counts as 0.
    entry.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    entry.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    // Seconds are widened before the multiplication so that it runs in 64 bits: 2 s and 5 ns give
    // 2000000005.
    entry.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    entry.deviceMajor = major(info.st_rdev);
    entry.deviceMinor = minor(info.st_rdev);
    return entry;
}

// A link that is there but leads nowhere is an entry that cannot be opened
// (an unplugged adapter), not a missing one.
bool linkItselfExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string procPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

CheckedOpen examineOnly(const std::filesystem::path& path, bool followLinks) {
    return examineOnly(path, followLinks ? LinkLookup::followAtOnce : LinkLookup::notFollowed);
}

CheckedOpen examineOnly(const std::filesystem::path& path, LinkLookup links) {
    CheckedOpen result;
    if (links == LinkLookup::followWhenOne) {
        // One lookup decides a missing entry and a plain file; only a link
        // costs a second one, which follows it.
        result = examineOnly(path, LinkLookup::notFollowed);
        if (result.state != EntryState::ok || result.entry.type != EntryType::link) return result;
        // Drops the link's own descriptor and facts, so the second lookup starts from an empty
        // result.
        result = CheckedOpen{};
        links = LinkLookup::followAtOnce;
    }
    const bool followLinks = links == LinkLookup::followAtOnce;
    // Together with O_PATH, O_NOFOLLOW yields a descriptor for the link itself instead of failing
    // with ELOOP.
    const int pathFlags = O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    result.descriptor.reset(::open(path.c_str(), pathFlags));
    if (!result.descriptor.valid()) {
        // Saved first, because the lstat below may overwrite errno.
        result.error = errno;
        // When following, ENOENT can mean no entry or a link whose target is gone; lstat tells
        // them apart. Without following, it always means missing.
        if (result.error == ENOENT && !(followLinks && linkItselfExists(path))) {
            result.state = EntryState::missing;
            return result;
        }
        result.state = EntryState::cannotOpen;
        result.reason = withPath(path, result.error == ENOENT
                                           ? std::string("cannot be opened (a link to nothing)")
                                           : "cannot be opened (" + systemReason(result.error) + ")");
        return result;
    }
    struct stat info {};
    if (::fstat(result.descriptor.get(), &info) != 0) {
        // Taken before the descriptor is reset, since closing may change errno.
        result.error = errno;
        result.descriptor.reset();
        result.state = EntryState::cannotOpen;
        result.reason = withPath(path, "cannot be examined (" + systemReason(result.error) + ")");
        return result;
    }
    result.entry = examined(info);
    result.state = EntryState::ok;
    return result;
}

CheckedOpen openCheckedEntry(const std::filesystem::path& path, bool followLinks, int openFlags,
                             const EntryRefusal& refuse) {
    return openCheckedEntry(path, followLinks ? LinkLookup::followAtOnce : LinkLookup::notFollowed, openFlags,
                            refuse);
}

CheckedOpen openCheckedEntry(const std::filesystem::path& path, LinkLookup links, int openFlags,
                             const EntryRefusal& refuse) {
    CheckedOpen result = examineOnly(path, links);
    if (result.state != EntryState::ok) return result;
    // An empty `refuse` accepts every type; calling it would throw.
    if (refuse) {
        if (const std::optional<std::string> why = refuse(result.entry)) {
            result.descriptor.reset();
            result.state = EntryState::notRegular;
            result.reason = withPath(path, *why);
            return result;
        }
    }
    // Keeps the O_PATH descriptor open until the function returns, because its /proc name works
    // only while the number is in use: descriptor 7 is reopened as /proc/self/fd/7. That name is
    // itself a link, so openFlags must not contain O_NOFOLLOW.
    const UniqueDescriptor pathOnly = std::move(result.descriptor);
    result.descriptor.reset(::open(procPathOf(pathOnly.get()).c_str(), openFlags | O_CLOEXEC));
    if (!result.descriptor.valid()) {
        result.error = errno;
        result.state = EntryState::cannotOpen;
        result.reason = withPath(path, "cannot be opened (" + systemReason(result.error) + ")");
    }
    return result;
}

std::string characterDeviceClass(unsigned deviceMajor, unsigned deviceMinor) {
    const std::string link =
        "/sys/dev/char/" + std::to_string(deviceMajor) + ":" + std::to_string(deviceMinor) + "/subsystem";
    std::array<char, 512> target{};
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length <= 0) return {};
    // readlink writes no terminating zero, so the returned length marks the end of the text.
    const std::string_view text(target.data(), static_cast<std::size_t>(length));
    // The class is the last path component: a target ending in "/class/tty" gives "tty". A target
    // without a slash is returned whole.
    const std::size_t slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace platform
