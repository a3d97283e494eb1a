// The system calls behind state_files.h: a temporary file written and synced,
// then given its name by rename (renameat2 with RENAME_NOREPLACE where the
// name must be free), and a link put in place by rename.
#include "display_ctl/store/state_files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/posix_io.h"
#include "platform/unique_descriptor_posix.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr int kLinkAttempts = 100;

// Readable by every user: the programs that read these files may run under
// another account than the operator's. The group's write bit stays whatever the umask: the operators share these
// files (the package makes them 0664), and one written here must not lock
// out an operator who writes it by hand.
constexpr mode_t kStateFileMode = 0664;

std::string systemError(int error) { return std::strerror(error); }

std::string describeFailure(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + systemError(error);
}

}  // namespace

std::optional<PreparedFile> PreparedFile::prepare(const fs::path& dir, std::string_view name,
                                                  std::string_view content, std::string& error) {
    // The hidden name keeps the temporary file out of every program's way: no
    // program reads a name that starts with '.'.
    std::string hiddenName = ".";
    hiddenName.append(name).append(".XXXXXX");
    const std::string pattern = (dir / hiddenName).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    platform::UniqueDescriptor fd{::mkostemp(buffer.data(), O_CLOEXEC)};
    if (!fd.valid()) {
        error = describeFailure("cannot create a file in", dir, errno);
        return std::nullopt;
    }
    PreparedFile file{fs::path(buffer.data()), dir / name};
    if (::fchmod(fd.get(), kStateFileMode) != 0 || !platform::writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
        error = describeFailure("cannot write", file.temporary_, errno);
        return std::nullopt;
    }
    if (!fd.close()) {
        error = describeFailure("cannot write", file.temporary_, errno);
        return std::nullopt;
    }
    return file;
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)),
      placed_(std::exchange(other.placed_, true)) {}

PreparedFile::~PreparedFile() {
    if (!placed_) {
        ::unlink(temporary_.c_str());
    }
}

void PreparedFile::syncDirectory() const {
    // Makes the new name itself survive a power cut; best effort, since the
    // file is already in place for every reader.
    const platform::UniqueDescriptor dirFd{::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dirFd.valid()) {
        ::fsync(dirFd.get());
    }
}

Status PreparedFile::replaceTarget() {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return {describeFailure("cannot rename a file to", target_, errno)};
    }
    placed_ = true;
    syncDirectory();
    return {};
}

PlacementResult PreparedFile::placeIfAbsent() {
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
        placed_ = true;
        syncDirectory();
        return {Placement::placed, {}};
    }
    if (errno == EEXIST) {
        return {Placement::pending, {}};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return {Placement::failed, describeFailure("cannot place", target_, errno)};
    }
    // The file system offers no exclusive rename; a hard link also fails when
    // the target exists, and unlinking the temporary name leaves one name.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) {
        if (errno == EEXIST) {
            return {Placement::pending, {}};
        }
        return {Placement::failed, describeFailure("cannot place", target_, errno)};
    }
    ::unlink(temporary_.c_str());
    placed_ = true;
    syncDirectory();
    return {Placement::placed, {}};
}

// Makes <dir>/<name> a link to `target`, replacing what is there in one step.
Status placeLink(const fs::path& dir, const std::string& name, const fs::path& target) {
    std::random_device seed;
    std::mt19937 random{seed()};
    for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
        const fs::path temporary = dir / ("." + name + ".link" + std::to_string(random() % 1000000));
        if (::symlink(target.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return {"cannot make a link in " + dir.string() + ": " + std::strerror(errno)};
        }
        if (::rename(temporary.c_str(), (dir / name).c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return {"cannot replace " + (dir / name).string() + ": " + std::strerror(error)};
        }
        return {};
    }
    return {"cannot find a free temporary name in " + dir.string()};
}

}  // namespace display_ctl
