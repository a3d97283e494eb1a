// Writing and reading the files that steer the running programs.
//
// How this works
// - Every file is placed by platform/file_placement.h: written in full to a
//   hidden temporary file in the same directory (".mode.txt.XXXXXX"), flushed
//   to disk with fsync, and only then given its real name by a rename. A
//   rename within one directory is atomic, so a program that opens "mode.txt"
//   or "user.txt" sees the old file or the new one, never a half-written one.
//   The temporary file is removed again whatever happens before the rename.
// - The mode file is replaced outright (rename).
// - The user pattern file is never replaced: a pattern that the image player
//   has not yet taken must still be shown. It is placed with a rename that
//   refuses an existing target (renameat2 with RENAME_NOREPLACE; link and
//   unlink where the file system lacks that), and while a pattern is pending
//   the caller waits for the player to delete it, up to a limit, or refuses.
//   The new file is written only once no pattern is pending, so a wait keeps
//   no temporary file around.
// - A user pattern is refused at once while user.txt is something other than
//   a regular file (a link, a FIFO, a directory): the image player removes such
//   an entry (a directory stays until an operator removes it); and while it is
//   a file the image player may not read, which it leaves in place.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/state_entries.h"

namespace display_ctl {

inline constexpr std::string_view kModeFileName = state::kModeFileName;
inline constexpr std::string_view kUserPatternFileName = state::kUserPatternFileName;
inline constexpr int kPatternNumbers = static_cast<int>(state::kUserPatternValues);
using PatternNumbers = state::UserPatternValues;

// Success, or a one-line description of what went wrong.
struct Status {
    std::string error;
    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Writes `content` to dir/name atomically, replacing any file of that name
// (mode 0664 whatever the umask: the operators' group shares these files).
Status writeFileAtomically(const std::filesystem::path& dir, std::string_view name, std::string_view content);

// The mode file's text for mode N: "N" and a line end.
std::string modeFileText(int mode);

// Sets the mode, for the command line and the console alike: mode.txt in the
// state directory becomes modeFileText(mode), in one atomic step.
Status setMode(const std::filesystem::path& stateDir, int mode);

// Makes <dir>/<name> a link to `target`, replacing what is there in one step
// (the link is made under a hidden temporary name, then renamed).
Status placeLink(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& target);

using state::formatUserPattern;

// The pattern as the display will show it: eight lines of 24 characters, '#'
// for a lit column and '.' for a dark one (only bits 0-11 of each number).
std::string renderUserPattern(const PatternNumbers& numbers);

// The sixteen numbers of a pattern given as text separated by white space.
// Returns nullopt with `error` set when there are not exactly sixteen or one
// is not an integer.
std::optional<PatternNumbers> parsePatternText(std::string_view text, std::string& error);

enum class SubmitOutcome { submitted, refusedPending, refusedNotRegular, timedOut, failed };
struct SubmitResult {
    SubmitOutcome outcome = SubmitOutcome::failed;
    std::string error;  // set when outcome is failed or refusedNotRegular
};

struct WaitPolicy {
    // nullopt: refuse at once while a pattern is pending.
    std::optional<std::chrono::milliseconds> limit = std::chrono::seconds{30};
    std::chrono::milliseconds pollInterval{20};
};

// Writes the user pattern file without ever replacing a pending one. When one
// is pending, `onWaiting` is called once and the file is polled until the
// image player has taken it or the limit has passed. An entry there that is
// not a regular file, or one the image player may not read, is refused at
// once, whatever the policy (userPatternRefusal).
// Why no pattern can be placed now, or nullopt: user.txt is something other
// than a regular file (state::userPatternEntryRefusal), or a regular file the
// image player may not read. The player runs as the state directory's owner
// and group (the service user), so a file neither theirs to read nor readable
// by others stays pending until its permissions are mended; the refusal names
// its owner, its mode and the fix.
std::optional<std::string> userPatternRefusal(const std::filesystem::path& dir);

SubmitResult submitUserPattern(const std::filesystem::path& dir, const PatternNumbers& numbers,
                               const WaitPolicy& policy, const std::function<void()>& onWaiting = {});

}  // namespace display_ctl
