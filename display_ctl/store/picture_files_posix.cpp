// The picture library's files: placed by platform/file_placement.h in
// directories held by descriptor (the library opened with O_NOFOLLOW); a
// removal by unlinkat in the library's descriptor.
#include "display_ctl/store/picture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_placement.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

using platform::Placement;
using platform::PlacementDirectory;
using platform::PlacementResult;

constexpr unsigned kLibraryDirMode = 0775;

std::string failure(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::string fileNameOf(std::string_view name) { return std::string(name) + std::string(state::kPictureSuffix); }

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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
    missing = cause == ENOENT;
    if (cause == ENOTDIR || cause == ELOOP) {
        error = path.string() + ": not a directory (a link or another file is in its place)";
    } else {
        error = failure(create ? "cannot make" : "cannot open", path, cause);
    }
    return library;
}

}  // namespace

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
    if (placed.outcome == Placement::refused) {
        placed = platform::placeFile(stateFd, playing, asText(bytes), platform::PlacementRule{});
    }
    return {placed.error};
}

Status removeLibraryPicture(const fs::path& stateDir, std::string_view name) {
    std::string error;
    bool missing = false;
    const PlacementDirectory stateFd = openStateDir(stateDir, error);
    if (!stateFd.valid()) return {error};
    const fs::path path = state::libraryPicturePath(stateDir, name);
    const PlacementDirectory library = openLibrary(stateFd, false, error, missing);
    if (!library.valid()) return {missing ? path.string() + ": no such picture" : error};
    const std::string fileName = fileNameOf(name);
    struct stat facts {};
    if (::fstatat(library.descriptor(), fileName.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == ENOENT ? path.string() + ": no such picture" : failure("cannot examine", path, errno)};
    }
    if (S_ISDIR(facts.st_mode)) return {path.string() + ": a directory, not a picture; not removed"};
    if (::unlinkat(library.descriptor(), fileName.c_str(), 0) != 0) return {failure("cannot remove", path, errno)};
    library.sync();
    return {};
}

}  // namespace display_ctl
