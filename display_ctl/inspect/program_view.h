// The running programs as their status entries show them (state/program_status.h):
// read from the runtime directory, judged running or not, and rendered for
// `display_ctl status`, its JSON and `display_ctl monitor`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state/program_status.h"

namespace display_ctl {

struct ProgramView {
    state::ProgramKind kind = state::ProgramKind::player;
    state::Liveness liveness = state::Liveness::absent;
    std::optional<state::ProgramStatus> status;  // the entry as read, running or not
    // The player's: the library picture its pass plays, when it is one.
    std::optional<std::string> libraryName;
    bool running() const { return liveness == state::Liveness::running; }
};

// Reads the entry of `kind` in `runtimeDir` and judges it at `nowMs`.
ProgramView readProgramView(const std::filesystem::path& runtimeDir, state::ProgramKind kind, std::int64_t nowMs);

// Names the library picture the player's pass plays (nameOf: device, inode ->
// the library picture that is that file).
void nameLibraryPicture(ProgramView& view,
                        const std::function<std::optional<std::string>(std::uint64_t, std::uint64_t)>& nameOf);

// The player's entry in `runtimeDir`, judged at `nowMs`, its pass picture
// named when it is one of the library's in `stateDir`.
ProgramView readPlayerView(const std::filesystem::path& stateDir, const std::filesystem::path& runtimeDir,
                           std::int64_t nowMs);

// Milliseconds since the epoch.
std::int64_t nowMs();

// "sending", ... when running; otherwise "not running (<why>)".
std::string programStateText(const ProgramView& view);
// One line for a person: "bitmap_player: sending, picture tree, pass 3, row 8 of 12, 1234 rows sent (95.0 a
// second), last ACK 0.1 s ago [pid 42]": the library picture by its name, else the file's path.
std::string programLine(const ProgramView& view, std::int64_t nowMs);
// What tells one version of a picture file from the next: a picture played
// is renamed over the old one (a new inode), one rewritten in place has a new
// size or time. "DEVICE-INODE-SIZE-MODIFIEDNS".
std::string pictureVersion(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modifiedNs);

// The JSON object of `programs.bitmap_player` or `programs.midi_bridge`.
// The player's carries the pass's picture ("passPicture": path, version,
// rows; null before the device has a row) and a user pattern going out
// ("pattern": its row and numbers; null while none goes out).
nlohmann::json programJson(const ProgramView& view);

}  // namespace display_ctl
