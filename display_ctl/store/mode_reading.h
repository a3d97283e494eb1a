// The one reading of the mode file in display_ctl, used by `mode`, `status`,
// `doctor` and the console alike.
//
// How this works
// - The file is read exactly as the two programs read it, by the same code
//   (state/state_entries.h): at most 256 bytes, a link followed, anything but
//   a regular file never opened and read as empty text.
// - The reading carries the text, what each program does with it (the image
//   player's integer, -1 when there is none; the MIDI bridge's first
//   character, '1' being live) and, when the file cannot be opened or is no
//   regular file, the reason in one phrase.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace display_ctl {

enum class ModeFileState { missing, unopenable, notRegular, noInteger, integer };

struct ModeReading {
    ModeFileState state = ModeFileState::missing;
    // The bytes the programs read; nullopt when the file cannot be opened
    // (missing included), empty for an entry that is no regular file.
    std::optional<std::string> text;
    int playerMode = -1;      // what the image player's getMode returns
    bool bridgeLive = false;  // whether the MIDI bridge is in live mode
    std::string reason;       // why, when unopenable or notRegular
};

// What the programs do with this text of an existing mode file.
ModeReading modeReadingOf(std::string_view text);
// Reads and interprets the mode file at `path` as the programs do.
ModeReading readModeFile(const std::filesystem::path& path);
// The mode file of the state directory `stateDir`.
ModeReading readMode(const std::filesystem::path& stateDir);

// One line saying which program the mode selects, e.g. "0: image player".
std::string describeMode(const ModeReading& reading, const std::filesystem::path& path);

}  // namespace display_ctl
