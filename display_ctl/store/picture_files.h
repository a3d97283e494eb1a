// Writing the picture library (<state>/pictures/NAME.bmp) and the picture
// that plays (<state>/picture.bmp).
//
// How this works
// - Every step works on descriptors of the directories, opened without
//   following a link (the state directory's own path excepted: it is the
//   installation's), so that an entry swapped for a link meanwhile never
//   leads a write outside the state directory.
// - A file is written in full under a hidden name in its final directory
//   (".NAME.bmp.XXXXXX"), given mode 0664 whatever the umask (operators in the
//   group share these files), synced, and then given its name by a rename: a
//   reader sees the old file or the new one, never half of one. The hidden
//   file is removed again whatever happens before the rename.
// - The library directory is made when missing, with mode 0775 (and the
//   set-group-ID bit the state directory hands down).
// - picture.bmp becomes a hard link to the library picture, or a copy of the
//   bytes that were checked where link() is refused, placed by a rename: never
//   a symbolic link. Removing or replacing a library picture (a rename, never
//   a write in place) leaves the one that plays as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "display_ctl/store/state_files.h"
#include "platform/entry_reading.h"

namespace display_ctl {

// Removed pictures wait in <state>/pictures/trash/NAME@SECONDS.bmp (SECONDS:
// the removal's time since the epoch) for a week, to be restored; older ones
// are thrown away at the next removal.
inline constexpr std::string_view kPictureTrashDirName = "trash";
inline constexpr std::int64_t kPictureTrashKeepSeconds = 7 * 24 * 60 * 60;
std::filesystem::path pictureTrashPath(const std::filesystem::path& stateDir);

enum class SaveOutcome { saved, exists, failed };
struct SaveResult {
    SaveOutcome outcome = SaveOutcome::failed;
    std::string error;  // set when failed
};

// Writes `bytes` as the library picture NAME; without `replace`, a picture of
// that name (any entry) is left alone and the outcome is `exists`.
SaveResult saveLibraryPicture(const std::filesystem::path& stateDir, std::string_view name,
                              std::span<const std::uint8_t> bytes, bool replace);

// Makes picture.bmp the library picture NAME, as it was examined (`examined`,
// its identity) and read (`bytes`): a hard link to that file, or a copy of
// `bytes` where the link is refused or the library entry changed meanwhile.
Status playLibraryPicture(const std::filesystem::path& stateDir, std::string_view name,
                          const platform::EntryIdentity& examined, std::span<const std::uint8_t> bytes);

// Removes the library picture NAME (the entry itself: a link is not followed;
// a directory is refused) into the trash, where it waits to be restored.
Status removeLibraryPicture(const std::filesystem::path& stateDir, std::string_view name);

// Puts the picture NAME removed last back into the library, unless a
// picture of that name is there.
Status restoreLibraryPicture(const std::filesystem::path& stateDir, std::string_view name);

}  // namespace display_ctl
