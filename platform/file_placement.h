// Putting a file in place in one step: every writer of the state directory,
// the picture library and the runtime directory goes through here.
//
// How this works (POSIX)
// - The directory is held by a descriptor (PlacementDirectory), so every step
//   happens in the same directory even if its path is swapped meanwhile; a
//   directory below it is opened without following a link.
// - The file is written in full under a hidden name in that directory
//   (".NAME.XXXXXX", made with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing that was
//   there is ever followed or reused), given its mode whatever the umask,
//   synced when the rule asks, and then renamed to NAME: a reader sees the old
//   file or the new one, never half of one. No program reads a name that
//   starts with '.'. The hidden file is removed again whatever fails before
//   the rename.
// - A rule that must not replace anything renames with RENAME_NOREPLACE, or,
//   where the file system lacks it, links the hidden file to NAME (which also
//   fails when the name is taken) and removes the hidden name.
// - After the rename the directory is synced when the rule asks, so the new
//   name itself survives a power cut (best effort: the file is already in
//   place for every reader).
// Windows: nothing is placed (the programs publish nothing there); every call
// fails with a reason.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/entry_facts.h"

namespace platform {

// A directory held open for placing entries in it; closed with its owner.
class PlacementDirectory {
public:
    PlacementDirectory() noexcept = default;
    PlacementDirectory(PlacementDirectory&& other) noexcept;
    PlacementDirectory& operator=(PlacementDirectory&& other) noexcept;
    PlacementDirectory(const PlacementDirectory&) = delete;
    PlacementDirectory& operator=(const PlacementDirectory&) = delete;
    ~PlacementDirectory();

    // The directory at `path`; links on the way are followed (the caller names
    // its own directory). Invalid, with `error` the system's error number,
    // when it cannot be opened.
    static PlacementDirectory open(const std::filesystem::path& path, int& error);

    // The directory `name` right below this one, never through a link (a link
    // or another file there gives ENOTDIR or ELOOP). With `create`, it is made
    // first when missing, with exactly `createMode` whatever the umask (the
    // set-group-ID bit this directory hands down stays).
    PlacementDirectory openBelow(std::string_view name, bool create, unsigned createMode, int& error) const;

    [[nodiscard]] bool valid() const noexcept { return descriptor_ >= 0; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // The descriptor itself, for the POSIX callers' own calls in the directory
    // (-1 when invalid); it stays owned here.
    [[nodiscard]] int descriptor() const noexcept { return descriptor_; }

    // Syncs the directory's entries to disk; best effort.
    void sync() const;

private:
    PlacementDirectory(int descriptor, std::filesystem::path path) noexcept
        : descriptor_(descriptor), path_(std::move(path)) {}
    int descriptor_ = -1;
    std::filesystem::path path_;
};

// How a file is placed.
struct PlacementRule {
    // The file's mode, whatever the umask: 0664 lets the operators' group
    // replace and remove what another operator wrote.
    unsigned mode = 0664;
    bool replace = true;        // false: only while no entry has the name
    bool syncFile = true;       // fsync the file before it gets its name
    bool syncDirectory = true;  // fsync the directory after the rename
};

enum class Placement {
    placed,
    nameTaken,  // the rule does not replace and an entry has the name; nothing changed
    refused,    // (a hard link) the link cannot be made or is not the file expected; nothing changed
    failed,
};

struct PlacementResult {
    Placement outcome = Placement::failed;
    std::string error;  // set when failed: what, the path, and the system's reason
    [[nodiscard]] bool placed() const noexcept { return outcome == Placement::placed; }
};

// Writes `bytes` as `name` in `dir` by the rule.
PlacementResult placeFile(const PlacementDirectory& dir, std::string_view name, std::string_view bytes,
                          const PlacementRule& rule);

// Makes `name` in `dir` a hard link to `fromName` in `from`, replacing what is
// there, when the entry linked is the regular file `expected` (an entry
// swapped in meanwhile is not). `refused` when no such link can be made (the
// file system or the directories do not allow it): the caller then writes the
// bytes it checked.
PlacementResult placeHardLink(const PlacementDirectory& from, std::string_view fromName,
                              const EntryIdentity& expected, const PlacementDirectory& dir, std::string_view name,
                              bool syncDirectory);

// Makes `name` in `dir` a symbolic link to `target`, replacing what is there.
PlacementResult placeSymbolicLink(const PlacementDirectory& dir, std::string_view name,
                                  const std::filesystem::path& target);

}  // namespace platform
