// The system calls behind picture_files.h: directories opened with
// O_NOFOLLOW, files created with O_EXCL under hidden names, renameat and
// renameat2 (RENAME_NOREPLACE), linkat.
#include "display_ctl/store/picture_files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/posix_io.h"
#include "platform/unique_descriptor_posix.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

using platform::UniqueDescriptor;

constexpr mode_t kPictureFileMode = 0664;
constexpr mode_t kLibraryDirMode = 0775;
constexpr int kNameAttempts = 100;

std::string failure(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::string fileNameOf(std::string_view name) { return std::string(name) + std::string(state::kPictureSuffix); }

// A hidden name next to `finalName`, not used yet (checked by the caller's O_EXCL).
std::string hiddenName(std::string_view finalName, std::mt19937& random) {
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "." + std::string(finalName) + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % kLetters.size()];
    return name;
}

std::mt19937 seededRandom() {
    std::random_device seed;
    return std::mt19937{seed()};
}

void syncDirectory(int dirFd) {
    // Makes the new name survive a power cut; best effort, since the file is
    // already in place for every reader.
    ::fsync(dirFd);
}

UniqueDescriptor openStateDir(const fs::path& stateDir, std::string& error) {
    UniqueDescriptor fd{::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd.valid()) error = failure("cannot open the state directory", stateDir, errno);
    return fd;
}

// The library directory below `stateFd`, made when missing if `create`.
UniqueDescriptor openLibrary(int stateFd, const fs::path& stateDir, bool create, std::string& error) {
    const fs::path path = state::pictureLibraryPath(stateDir);
    const std::string dirName{state::kPictureLibraryDirName};
    bool made = false;
    if (create) {
        if (::mkdirat(stateFd, dirName.c_str(), kLibraryDirMode) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            error = failure("cannot make", path, errno);
            return UniqueDescriptor{};
        }
    }
    UniqueDescriptor fd{::openat(stateFd, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid()) {
        const int cause = errno;
        if (cause == ENOTDIR || cause == ELOOP) {
            error = path.string() + ": not a directory (a link or another file is in its place)";
        } else {
            error = failure("cannot open", path, cause);
        }
        return fd;
    }
    struct stat facts {};
    if (made && ::fstat(fd.get(), &facts) == 0) {
        // The umask must not keep the group out; the set-group-ID bit the
        // state directory hands down stays.
        ::fchmod(fd.get(), (facts.st_mode & 07000) | kLibraryDirMode);
    }
    return fd;
}

// A written, synced file under a hidden name in a directory; removed on
// destruction unless it was given its final name.
class HiddenFile {
public:
    static std::optional<HiddenFile> write(int dirFd, const fs::path& dirPath, std::string_view finalName,
                                           std::span<const std::uint8_t> bytes, std::string& error) {
        std::mt19937 random = seededRandom();
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string name = hiddenName(finalName, random);
            UniqueDescriptor fd{::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600)};
            if (!fd.valid()) {
                if (errno == EEXIST) continue;
                error = failure("cannot create a file in", dirPath, errno);
                return std::nullopt;
            }
            HiddenFile file{dirFd, std::move(name)};
            const std::string_view text{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
            if (::fchmod(fd.get(), kPictureFileMode) != 0 || !platform::writeAll(fd.get(), text) ||
                ::fsync(fd.get()) != 0 || !fd.close()) {
                error = failure("cannot write", dirPath / file.name_, errno);
                return std::nullopt;
            }
            return file;
        }
        error = "cannot find a free temporary name in " + dirPath.string();
        return std::nullopt;
    }

    // A hard link to `fromName` in `fromDirFd` under a hidden name; nullopt
    // with `linkError` set when link() is refused.
    static std::optional<HiddenFile> link(int fromDirFd, const std::string& fromName, int dirFd,
                                          std::string_view finalName, int& linkError) {
        std::mt19937 random = seededRandom();
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string name = hiddenName(finalName, random);
            if (::linkat(fromDirFd, fromName.c_str(), dirFd, name.c_str(), 0) == 0) return HiddenFile{dirFd, name};
            if (errno != EEXIST) break;
        }
        linkError = errno;
        return std::nullopt;
    }

    HiddenFile(HiddenFile&& other) noexcept
        : dirFd_(other.dirFd_), name_(std::move(other.name_)), placed_(std::exchange(other.placed_, true)) {}
    HiddenFile& operator=(HiddenFile&&) = delete;
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;
    ~HiddenFile() {
        if (!placed_) ::unlinkat(dirFd_, name_.c_str(), 0);
    }

    [[nodiscard]] const std::string& name() const { return name_; }

    // Whether the hidden name holds a regular file with this identity.
    [[nodiscard]] bool is(const platform::EntryIdentity& identity) const {
        struct stat facts {};
        if (::fstatat(dirFd_, name_.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return S_ISREG(facts.st_mode) && static_cast<std::uint64_t>(facts.st_dev) == identity.device &&
               static_cast<std::uint64_t>(facts.st_ino) == identity.inode;
    }

    // Gives the file `finalName`, replacing what is there.
    bool replace(const std::string& finalName) {
        if (::renameat(dirFd_, name_.c_str(), dirFd_, finalName.c_str()) != 0) return false;
        placed_ = true;
        syncDirectory(dirFd_);
        return true;
    }

    // Gives the file `finalName` only while no entry has it.
    SaveOutcome placeIfAbsent(const std::string& finalName) {
        if (::renameat2(dirFd_, name_.c_str(), dirFd_, finalName.c_str(), RENAME_NOREPLACE) == 0) {
            placed_ = true;
            syncDirectory(dirFd_);
            return SaveOutcome::saved;
        }
        if (errno == EEXIST) return SaveOutcome::exists;
        if (errno != EINVAL && errno != ENOSYS) return SaveOutcome::failed;
        // No exclusive rename on this file system: a hard link fails as well
        // when the name is taken, and the hidden name is then removed.
        if (::linkat(dirFd_, name_.c_str(), dirFd_, finalName.c_str(), 0) != 0) {
            return errno == EEXIST ? SaveOutcome::exists : SaveOutcome::failed;
        }
        syncDirectory(dirFd_);
        return SaveOutcome::saved;  // the destructor removes the hidden name
    }

private:
    HiddenFile(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
    int dirFd_;
    std::string name_;
    bool placed_ = false;
};

}  // namespace

SaveResult saveLibraryPicture(const fs::path& stateDir, std::string_view name, std::span<const std::uint8_t> bytes,
                              bool replace) {
    std::string error;
    const UniqueDescriptor stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {SaveOutcome::failed, error};
    const UniqueDescriptor library = openLibrary(stateFd.get(), stateDir, true, error);
    if (!library.valid()) return {SaveOutcome::failed, error};
    const fs::path libraryPath = state::pictureLibraryPath(stateDir);
    const std::string fileName = fileNameOf(name);
    std::optional<HiddenFile> file = HiddenFile::write(library.get(), libraryPath, fileName, bytes, error);
    if (!file) return {SaveOutcome::failed, error};
    if (replace) {
        if (!file->replace(fileName)) return {SaveOutcome::failed, failure("cannot replace", libraryPath / fileName, errno)};
        return {SaveOutcome::saved, {}};
    }
    const SaveOutcome outcome = file->placeIfAbsent(fileName);
    if (outcome == SaveOutcome::failed) return {outcome, failure("cannot place", libraryPath / fileName, errno)};
    return {outcome, {}};
}

Status playLibraryPicture(const fs::path& stateDir, std::string_view name, const platform::EntryIdentity& examined,
                          std::span<const std::uint8_t> bytes) {
    std::string error;
    const UniqueDescriptor stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {error};
    const UniqueDescriptor library = openLibrary(stateFd.get(), stateDir, false, error);
    if (!library.valid()) return {error};
    const std::string playing{state::kPictureFileName};
    int linkError = 0;
    std::optional<HiddenFile> linked =
        HiddenFile::link(library.get(), fileNameOf(name), stateFd.get(), playing, linkError);
    // A link made to an entry swapped in after the check (another file, a
    // symbolic link) is not what was checked: the checked bytes are copied.
    if (linked && !linked->is(examined)) linked.reset();
    std::optional<HiddenFile> file =
        linked ? std::move(linked) : HiddenFile::write(stateFd.get(), stateDir, playing, bytes, error);
    if (!file) return {error};
    if (!file->replace(playing)) return {failure("cannot replace", state::picturePath(stateDir), errno)};
    return {};
}

fs::path pictureTrashPath(const fs::path& stateDir) {
    return state::pictureLibraryPath(stateDir) / kPictureTrashDirName;
}

namespace {

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "NAME@SECONDS.bmp": a trash entry's name.
std::string trashFileName(std::string_view name, std::int64_t seconds) {
    return std::string(name) + "@" + std::to_string(seconds) + std::string(state::kPictureSuffix);
}

// The picture name and the removal's time of a trash entry's name.
std::optional<std::pair<std::string, std::int64_t>> trashEntryOf(std::string_view fileName) {
    if (!fileName.ends_with(state::kPictureSuffix)) return std::nullopt;
    fileName.remove_suffix(state::kPictureSuffix.size());
    const auto at = fileName.rfind('@');
    if (at == std::string_view::npos || !state::isPictureName(fileName.substr(0, at))) return std::nullopt;
    const std::string_view digits = fileName.substr(at + 1);
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return std::pair{std::string(fileName.substr(0, at)), seconds};
}

// The trash below the library, made when missing if `create`.
UniqueDescriptor openTrash(int libraryFd, const fs::path& stateDir, bool create, std::string& error) {
    const fs::path path = pictureTrashPath(stateDir);
    const std::string dirName{kPictureTrashDirName};
    if (create && ::mkdirat(libraryFd, dirName.c_str(), kLibraryDirMode) != 0 && errno != EEXIST) {
        error = failure("cannot make", path, errno);
        return UniqueDescriptor{};
    }
    UniqueDescriptor fd{::openat(libraryFd, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid()) error = errno == ENOENT ? path.string() + ": nothing has been removed" : failure("cannot open", path, errno);
    return fd;
}

// The trash entries by name: each (picture name, removal time, file name).
struct TrashEntry {
    std::string name;
    std::int64_t seconds = 0;
    std::string fileName;
};
std::vector<TrashEntry> trashEntries(const fs::path& trash) {
    std::vector<TrashEntry> entries;
    std::error_code error;
    for (fs::directory_iterator it{trash, error}, end; !error && it != end; it.increment(error)) {
        const std::string fileName = it->path().filename().string();
        if (auto entry = trashEntryOf(fileName)) entries.push_back({entry->first, entry->second, fileName});
    }
    return entries;
}

// Throws away what has waited longer than the keep time.
void emptyOldTrash(int trashFd, const fs::path& trash, std::int64_t now) {
    for (const TrashEntry& entry : trashEntries(trash)) {
        if (now - entry.seconds > kPictureTrashKeepSeconds) ::unlinkat(trashFd, entry.fileName.c_str(), 0);
    }
}

}  // namespace

Status removeLibraryPicture(const fs::path& stateDir, std::string_view name) {
    std::string error;
    const UniqueDescriptor stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {error};
    const fs::path path = state::libraryPicturePath(stateDir, name);
    const UniqueDescriptor library = openLibrary(stateFd.get(), stateDir, false, error);
    if (!library.valid()) {
        return {errno == ENOENT ? path.string() + ": no such picture" : error};
    }
    const std::string fileName = fileNameOf(name);
    struct stat facts {};
    if (::fstatat(library.get(), fileName.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == ENOENT ? path.string() + ": no such picture" : failure("cannot examine", path, errno)};
    }
    if (S_ISDIR(facts.st_mode)) return {path.string() + ": a directory, not a picture; not removed"};
    const UniqueDescriptor trash = openTrash(library.get(), stateDir, true, error);
    if (!trash.valid()) return {error};
    const std::int64_t now = secondsNow();
    emptyOldTrash(trash.get(), pictureTrashPath(stateDir), now);
    // Two removals of one name within a second keep both.
    std::int64_t stamp = now;
    while (::renameat2(library.get(), fileName.c_str(), trash.get(), trashFileName(name, stamp).c_str(),
                       RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST || stamp - now > kNameAttempts) return {failure("cannot move to the trash", path, errno)};
        ++stamp;
    }
    syncDirectory(trash.get());
    syncDirectory(library.get());
    return {};
}

Status restoreLibraryPicture(const fs::path& stateDir, std::string_view name) {
    std::string error;
    const UniqueDescriptor stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {error};
    const UniqueDescriptor library = openLibrary(stateFd.get(), stateDir, false, error);
    if (!library.valid()) return {error};
    const UniqueDescriptor trash = openTrash(library.get(), stateDir, false, error);
    if (!trash.valid()) return {error};
    std::optional<TrashEntry> newest;
    for (TrashEntry& entry : trashEntries(pictureTrashPath(stateDir))) {
        if (entry.name == name && (!newest || entry.seconds > newest->seconds)) newest = std::move(entry);
    }
    if (!newest) return {pictureTrashPath(stateDir).string() + ": no removed picture named " + std::string(name)};
    const fs::path path = state::libraryPicturePath(stateDir, name);
    if (::renameat2(trash.get(), newest->fileName.c_str(), library.get(), fileNameOf(name).c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return {path.string() + ": a picture of that name is in the library; not restored"};
        return {failure("cannot restore", path, errno)};
    }
    syncDirectory(library.get());
    syncDirectory(trash.get());
    return {};
}

}  // namespace display_ctl
