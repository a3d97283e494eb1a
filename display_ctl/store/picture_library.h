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
#include "display_ctl/store/state_files.h"
#include "platform/entry_reading.h"

namespace display_ctl {

// The problem phrase for a NAME that is no picture name, or nothing.
std::optional<std::string> pictureNameProblem(const std::string& name);

// A bitmap of the library or picture.bmp, read by the state directory's rule
// and checked the way the image player checks it.
struct CheckedBitmap {
    std::string bytes;
    platform::EntryIdentity identity;
    BitmapPicture picture;
};

// The bitmap at `path`, or the line saying why it cannot be used.
std::variant<CheckedBitmap, std::string> readPlayableBitmap(const std::filesystem::path& path,
                                                            std::string_view missingReason);
std::variant<CheckedBitmap, std::string> readLibraryPicture(const std::filesystem::path& stateDir,
                                                            const std::string& name);

struct LibraryEntry {
    std::string name;
    BitmapPicture picture;  // as the image player reads it
    bool playing = false;   // picture.bmp is this file, or holds the same bytes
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
