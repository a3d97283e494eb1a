// The system calls behind file_placement.h: directories opened by
// descriptor, hidden files made with openat(O_CREAT|O_EXCL|O_NOFOLLOW),
// fchmod, fsync, renameat (renameat2 with RENAME_NOREPLACE where the name
// must be free), linkat and symlinkat.
#include "platform/file_placement.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

#include "platform/posix_io.h"
#include "platform/unique_descriptor_posix.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// O_EXCL makes a taken hidden name fail at once; this many tries find a free one.
constexpr int kNameAttempts = 100;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kInheritedDirectoryBits = 07000;

std::string failure(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Hidden names only need to differ from names in use; O_EXCL decides. The
// clock and the process id seed them, so no random device is opened on the
// programs' hot path (the status entry is renewed several times a second).
std::minstd_rand nameSource() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::minstd_rand{static_cast<std::minstd_rand::result_type>(now) ^
                            static_cast<std::minstd_rand::result_type>(::getpid())};
}

std::string hiddenName(std::string_view finalName, std::minstd_rand& source) {
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "." + std::string(finalName) + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[source() % kLetters.size()];
    return name;
}

// A name in a directory that is removed with its owner unless it was placed.
class HiddenEntry {
public:
    HiddenEntry(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
    HiddenEntry(const HiddenEntry&) = delete;
    HiddenEntry& operator=(const HiddenEntry&) = delete;
    ~HiddenEntry() {
        if (!kept_) ::unlinkat(dirFd_, name_.c_str(), 0);
    }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    void keep() noexcept { kept_ = true; }

private:
    int dirFd_;
    std::string name_;
    bool kept_ = false;
};

// Gives the hidden entry its final name by the rule.
PlacementResult rename(const PlacementDirectory& dir, HiddenEntry& hidden, const std::string& name,
                       bool replace, bool syncDirectory) {
    const int fd = dir.descriptor();
    if (replace) {
        if (::renameat(fd, hidden.name().c_str(), fd, name.c_str()) != 0) {
            return {Placement::failed, failure("cannot replace", dir.path() / name, errno)};
        }
        hidden.keep();
    } else if (::renameat2(fd, hidden.name().c_str(), fd, name.c_str(), RENAME_NOREPLACE) == 0) {
        hidden.keep();
    } else if (errno == EEXIST) {
        return {Placement::nameTaken, {}};
    } else if (errno != EINVAL && errno != ENOSYS) {
        return {Placement::failed, failure("cannot place", dir.path() / name, errno)};
    } else if (::linkat(fd, hidden.name().c_str(), fd, name.c_str(), 0) != 0) {
        // No exclusive rename on this file system: a hard link fails as well
        // when the name is taken, and the hidden name goes with `hidden`.
        if (errno == EEXIST) return {Placement::nameTaken, {}};
        return {Placement::failed, failure("cannot place", dir.path() / name, errno)};
    }
    if (syncDirectory) dir.sync();
    return {Placement::placed, {}};
}

}  // namespace

PlacementDirectory::PlacementDirectory(PlacementDirectory&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

PlacementDirectory& PlacementDirectory::operator=(PlacementDirectory&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

PlacementDirectory::~PlacementDirectory() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

PlacementDirectory PlacementDirectory::open(const fs::path& path, int& error) {
    // Read access, not O_PATH: fsync needs a descriptor open for reading.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return {};
    }
    return PlacementDirectory{fd, path};
}

PlacementDirectory PlacementDirectory::openBelow(std::string_view name, bool create, unsigned createMode,
                                                 int& error) const {
    const std::string entry{name};
    bool made = false;
    if (create) {
        if (::mkdirat(descriptor_, entry.c_str(), static_cast<mode_t>(createMode)) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            error = errno;
            return {};
        }
    }
    UniqueDescriptor fd{::openat(descriptor_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid()) {
        error = errno;
        return {};
    }
    struct stat facts {};
    if (made && ::fstat(fd.get(), &facts) == 0) {
        // The umask must not keep the group out; the set-group-ID bit the
        // directory above hands down stays.
        ::fchmod(fd.get(), (facts.st_mode & kInheritedDirectoryBits) | (createMode & kPermissionBits));
    }
    return PlacementDirectory{fd.release(), path_ / entry};
}

void PlacementDirectory::sync() const {
    if (descriptor_ >= 0) ::fsync(descriptor_);
}

PlacementResult placeFile(const PlacementDirectory& dir, std::string_view name, std::string_view bytes,
                          const PlacementRule& rule) {
    const std::string finalName{name};
    std::minstd_rand source = nameSource();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        HiddenEntry hidden{dir.descriptor(), hiddenName(finalName, source)};
        UniqueDescriptor fd{::openat(dir.descriptor(), hidden.name().c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (!fd.valid()) {
            hidden.keep();  // not ours: nothing to remove
            if (errno == EEXIST) continue;
            return {Placement::failed, failure("cannot create a file in", dir.path(), errno)};
        }
        const bool written = ::fchmod(fd.get(), static_cast<mode_t>(rule.mode & kPermissionBits)) == 0 &&
                             writeAll(fd.get(), bytes) && (!rule.syncFile || ::fsync(fd.get()) == 0) && fd.close();
        if (!written) return {Placement::failed, failure("cannot write", dir.path() / hidden.name(), errno)};
        return rename(dir, hidden, finalName, rule.replace, rule.syncDirectory);
    }
    return {Placement::failed, "cannot find a free temporary name in " + dir.path().string()};
}

PlacementResult placeHardLink(const PlacementDirectory& from, std::string_view fromName,
                              const EntryIdentity& expected, const PlacementDirectory& dir, std::string_view name,
                              bool syncDirectory) {
    const std::string source{fromName};
    const std::string finalName{name};
    std::minstd_rand names = nameSource();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        HiddenEntry hidden{dir.descriptor(), hiddenName(finalName, names)};
        if (::linkat(from.descriptor(), source.c_str(), dir.descriptor(), hidden.name().c_str(), 0) != 0) {
            hidden.keep();
            if (errno == EEXIST) continue;
            return {Placement::refused, {}};
        }
        struct stat facts {};
        const bool expectedFile =
            ::fstatat(dir.descriptor(), hidden.name().c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(facts.st_mode) && static_cast<std::uint64_t>(facts.st_dev) == expected.device &&
            static_cast<std::uint64_t>(facts.st_ino) == expected.inode;
        if (!expectedFile) return {Placement::refused, {}};
        return rename(dir, hidden, finalName, true, syncDirectory);
    }
    return {Placement::refused, {}};
}

PlacementResult placeSymbolicLink(const PlacementDirectory& dir, std::string_view name, const fs::path& target) {
    const std::string finalName{name};
    std::minstd_rand source = nameSource();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        HiddenEntry hidden{dir.descriptor(), hiddenName(finalName, source)};
        if (::symlinkat(target.c_str(), dir.descriptor(), hidden.name().c_str()) != 0) {
            hidden.keep();
            if (errno == EEXIST) continue;
            return {Placement::failed, failure("cannot make a link in", dir.path(), errno)};
        }
        return rename(dir, hidden, finalName, true, false);
    }
    return {Placement::failed, "cannot find a free temporary name in " + dir.path().string()};
}

}  // namespace platform
