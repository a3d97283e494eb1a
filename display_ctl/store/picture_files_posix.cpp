// The picture library's files: placed by platform/file_placement.h in
// directories held by descriptor (the library opened with O_NOFOLLOW); a
// removal by unlinkat in the library's descriptor.
#include "display_ctl/store/picture_files.h"

#include <fcntl.h>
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

#include "platform/file_placement.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

using platform::Placement;
using platform::PlacementDirectory;
using platform::PlacementResult;

constexpr unsigned kLibraryDirMode = 0775;
// Removals of one name within the same second each get the next second free.
constexpr int kNameAttempts = 100;

// Takes the error number as an argument, so callers pass the errno or cause they hold instead of
// this function reading errno after other calls.
std::string failure(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::string fileNameOf(std::string_view name) { return std::string(name) + std::string(state::kPictureSuffix); }

// A view of the same memory, not a copy: `bytes` must stay alive as long as the result is used.
std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// On failure the returned directory is not valid and `error` holds the line to show, so callers
// test valid() before using it.
PlacementDirectory openStateDir(const fs::path& stateDir, std::string& error) {
    int cause = 0;
    PlacementDirectory dir = PlacementDirectory::open(stateDir, cause);
    if (!dir.valid()) error = failure("cannot open the state directory", stateDir, cause);
    return dir;
}

// The library directory below the state directory, made when missing if
// `create`; `missing` tells the caller that it is not there.
PlacementDirectory openLibrary(const PlacementDirectory& stateDir, bool create, std::string& error, bool& missing) {
    const fs::path path = state::pictureLibraryPath(stateDir.path());
    int cause = 0;
    PlacementDirectory library = stateDir.openBelow(state::kPictureLibraryDirName, create, kLibraryDirMode, cause);
    if (library.valid()) return library;
    // `missing` is written only on failure, so callers set it to false beforehand. It lets remove
    // and restore give their own wording when there is no library at all.
    missing = cause == ENOENT;
    // A link met without following it, or a plain file where the directory belongs, gets a message
    // of its own, since the system's text would not say what is in the way.
    if (cause == ENOTDIR || cause == ELOOP) {
        error = path.string() + ": not a directory (a link or another file is in its place)";
    } else {
        error = failure(create ? "cannot make" : "cannot open", path, cause);
    }
    return library;
}

}  // namespace

// Opens the state directory, then the library below it, making the library if needed, and hands
// the bytes to placeFile. A taken name is an outcome of its own, not a failure, so a caller such
// as keepPlayingPicture can try another name.
SaveResult saveLibraryPicture(const fs::path& stateDir, std::string_view name, std::span<const std::uint8_t> bytes,
                              bool replace) {
    std::string error;
    bool missing = false;
    const PlacementDirectory stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {SaveOutcome::failed, error};
    const PlacementDirectory library = openLibrary(stateFd, true, error, missing);
    if (!library.valid()) return {SaveOutcome::failed, error};
    const PlacementResult placed =
        platform::placeFile(library, fileNameOf(name), asText(bytes), platform::PlacementRule{.replace = replace});
    switch (placed.outcome) {
    case Placement::placed:
        return {SaveOutcome::saved, {}};
    case Placement::nameTaken:
        return {SaveOutcome::exists, {}};
    default:
        return {SaveOutcome::failed, placed.error};
    }
}

// Works in two attempts: first a hard link under the playing name, then a copy of `bytes` if the
// link is refused. The library is opened without creating it, because a picture to play must
// already be there.
Status playLibraryPicture(const fs::path& stateDir, std::string_view name, const platform::EntryIdentity& examined,
                          std::span<const std::uint8_t> bytes) {
    std::string error;
    bool missing = false;
    const PlacementDirectory stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {error};
    const PlacementDirectory library = openLibrary(stateFd, false, error, missing);
    if (!library.valid()) return {error};
    const std::string playing{state::kPictureFileName};
    // A hard link when it leads to the file that was checked; where the link
    // is refused, or the library entry was swapped meanwhile (another file, a
    // symbolic link), the checked bytes are copied.
    PlacementResult placed = platform::placeHardLink(library, fileNameOf(name), examined, stateFd, playing, true);
    // Only `refused` leads to the copy. Any other outcome of the link attempt stands, and its
    // error text is what the caller gets.
    if (placed.outcome == Placement::refused) {
        placed = platform::placeFile(stateFd, playing, asText(bytes), platform::PlacementRule{});
    }
    return {placed.error};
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
PlacementDirectory openTrash(const PlacementDirectory& library, const fs::path& stateDir, bool create,
                             std::string& error) {
    const fs::path path = pictureTrashPath(stateDir);
    int cause = 0;
    PlacementDirectory trash = library.openBelow(kPictureTrashDirName, create, kLibraryDirMode, cause);
    if (!trash.valid()) {
        // When nothing is to be created, an absent trash simply means no removal has taken place,
        // so it is worded that way rather than as a system error.
        error = cause == ENOENT && !create ? path.string() + ": nothing has been removed"
                                           : failure(create ? "cannot make" : "cannot open", path, cause);
    }
    return trash;
}

// The trash entries by name: each (picture name, removal time, file name).
struct TrashEntry {
    std::string name;
    std::int64_t seconds = 0;
    std::string fileName;
};
// Collects the entries into a list before anything is done with them, so callers can delete or
// rename files without disturbing a directory walk in progress. A directory that cannot be read
// gives an empty list, and an error midway ends the walk with what was found so far.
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
        // The age comes from the time in the name, not from the file's own times, which a rename
        // does not set to the removal's time. With a limit of 604800 seconds, an entry exactly
        // that old stays and one a second older goes. A failed unlink is ignored, so the entry is
        // simply tried again at the next removal.
        if (now - entry.seconds > kPictureTrashKeepSeconds) ::unlinkat(trashFd, entry.fileName.c_str(), 0);
    }
}

}  // namespace

// Moves the entry into the trash by a rename between two directories held by descriptor, so the
// file keeps its inode and picture.bmp, when linked to it, still plays. The entry is examined
// before the trash is opened, so asking for a picture that does not exist creates no trash
// directory.
Status removeLibraryPicture(const fs::path& stateDir, std::string_view name) {
    std::string error;
    bool missing = false;
    const PlacementDirectory stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {error};
    const fs::path path = state::libraryPicturePath(stateDir, name);
    const PlacementDirectory library = openLibrary(stateFd, false, error, missing);
    // Without a library there can be no such picture, so both cases read the same to the operator.
    if (!library.valid()) return {missing ? path.string() + ": no such picture" : error};
    const std::string fileName = fileNameOf(name);
    struct stat facts {};
    if (::fstatat(library.descriptor(), fileName.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == ENOENT ? path.string() + ": no such picture" : failure("cannot examine", path, errno)};
    }
    // Checked explicitly because a rename would move a directory as readily as a file.
    if (S_ISDIR(facts.st_mode)) return {path.string() + ": a directory, not a picture; not removed"};
    const PlacementDirectory trash = openTrash(library, stateDir, true, error);
    if (!trash.valid()) return {error};
    const std::int64_t now = secondsNow();
    emptyOldTrash(trash.descriptor(), pictureTrashPath(stateDir), now);
    // Two removals of one name within a second keep both.
    std::int64_t stamp = now;
    while (::renameat2(library.descriptor(), fileName.c_str(), trash.descriptor(), trashFileName(name, stamp).c_str(),
                       RENAME_NOREPLACE) != 0) {
        // Only a taken name is retried; any other error ends the removal at once. The search gives
        // up when the stamp 101 seconds ahead of `now` is taken as well.
        if (errno != EEXIST || stamp - now > kNameAttempts) return {failure("cannot move to the trash", path, errno)};
        ++stamp;
    }
    // The directory that gained the entry is synced before the one that lost it; restoring follows
    // the same rule with the two swapped.
    trash.sync();
    library.sync();
    return {};
}

// Finds the entry with the latest stamp for this name and renames it back without its stamp. Older
// removals of the same name stay in the trash, so a later call can reach them once the name is
// free again.
Status restoreLibraryPicture(const fs::path& stateDir, std::string_view name) {
    std::string error;
    bool missing = false;
    const PlacementDirectory stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {error};
    const PlacementDirectory library = openLibrary(stateFd, false, error, missing);
    if (!library.valid()) return {missing ? pictureTrashPath(stateDir).string() + ": nothing has been removed" : error};
    const PlacementDirectory trash = openTrash(library, stateDir, false, error);
    if (!trash.valid()) return {error};
    std::optional<TrashEntry> newest;
    for (TrashEntry& entry : trashEntries(pictureTrashPath(stateDir))) {
        // Moving from `entry` is fine here, as the list is a temporary that lives just for this
        // loop.
        if (entry.name == name && (!newest || entry.seconds > newest->seconds)) newest = std::move(entry);
    }
    if (!newest) return {pictureTrashPath(stateDir).string() + ": no removed picture named " + std::string(name)};
    const fs::path path = state::libraryPicturePath(stateDir, name);
    // The kernel refuses the move if the name is in use, so a picture saved at the same moment is
    // not lost and the removed one stays in the trash.
    if (::renameat2(trash.descriptor(), newest->fileName.c_str(), library.descriptor(), fileNameOf(name).c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return {path.string() + ": a picture of that name is in the library; not restored"};
        return {failure("cannot restore", path, errno)};
    }
    library.sync();
    trash.sync();
    return {};
}

}  // namespace display_ctl
