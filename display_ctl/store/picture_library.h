// Reading the picture library (<state>/pictures/NAME.bmp) and the picture that
// plays (<state>/picture.bmp) the way the image player reads bitmaps: what the
// picture commands and the console's picture routes both list, show and play.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bmp_reader.h"
#include "display_ctl/pictures/picture.h"
#include "display_ctl/store/state_files.h"
#include "platform/entry_reading.h"

namespace display_ctl {

// The problem phrase for a NAME that is no picture name, or nothing.
std::optional<std::string> pictureNameProblem(const std::string& name);

// What a library picture, picture.bmp or the picture a status entry names
// may be to be listed, shown or played from here: as many rows as a
// conversion makes at most, and the bytes those take (headers, palette,
// 24-pixel rows of 4 bytes) with room to spare. The headers are read first;
// a bitmap that declares more is refused before its rows are read, so a
// sparse 64 MiB file costs its headers only. (The image player itself plays
// larger ones.)
inline constexpr int kReadRowsMost = pictures::kMaxRows;
inline constexpr std::size_t kReadBytesMost = 1024U * 1024U;

// A bitmap of the library or picture.bmp, read by the state directory's rule
// (within the bounds above) and checked the way the image player checks it.
struct CheckedBitmap {
    std::string bytes;
    platform::EntryIdentity identity;
    common::BitmapPicture picture;
};

// The bitmap at `path`, or the line saying why it cannot be used.
std::variant<CheckedBitmap, std::string> readPlayableBitmap(const std::filesystem::path& path,
                                                            std::string_view missingReason);
std::variant<CheckedBitmap, std::string> readLibraryPicture(const std::filesystem::path& stateDir,
                                                            const std::string& name);

// The most rows of each picture a listing keeps (what a thumbnail shows), so
// a listing holds little of each picture however tall it is.
inline constexpr int kListedRowsKept = 256;

struct LibraryEntry {
    std::string name;
    int rows = 0;                        // as the image player reads it
    std::vector<std::uint32_t> topRows;  // the first rows (at most kListedRowsKept); bit c: column c lit
    bool playing = false;                // picture.bmp is this file, or holds the same bytes

    [[nodiscard]] bool isLit(int row, int column) const {
        if (row < 0 || row >= static_cast<int>(topRows.size()) || column < 0 || column >= pictures::kColumns) return false;
        return (topRows[static_cast<std::size_t>(row)] >> column & 1U) != 0;
    }
};
struct LibraryListing {
    std::vector<LibraryEntry> entries;  // by name
    std::vector<std::string> skipped;   // one line per entry that is no playable picture
    std::string error;                  // the directory could not be read (a missing one is empty)
};
LibraryListing listLibrary(const std::filesystem::path& stateDir);

// The library picture that is the file (device, inode): picture.bmp is a
// hard link to the picture played. nullopt when none is (a copy, or a file
// put there by hand). Looks at each library entry without reading it.
std::optional<std::string> libraryNameOf(const std::filesystem::path& stateDir, std::uint64_t device,
                                         std::uint64_t inode);

// Refuses a name in use unless `force`, before any work is done; the
// placement refuses it again should one appear meanwhile.
std::optional<std::string> takenNameLine(const std::filesystem::path& stateDir, const std::string& name, bool force);

// The name a picture that plays is kept under when it is in no library
// picture: "picture-YYYYMMDD-HHMMSS" (UTC).
std::string keptPictureName(std::int64_t secondsSinceEpoch);

// Makes picture.bmp the library picture NAME (read and checked first). The
// picture it replaces is kept in the library first, when it is none of it.
Status playPicture(const std::filesystem::path& stateDir, const std::string& name);

}  // namespace display_ctl
