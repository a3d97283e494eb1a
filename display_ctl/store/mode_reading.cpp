/*
 * Reads the mode file into one ModeReading and turns that reading into a line for people. A state
 * directory is resolved to a path, the entry is read under the shared mode rule, and its text is
 * interpreted for both programs. The image player's integer and the bridge's first byte are judged
 * separately, so they can disagree, and the description has to cover those cases.
 */
#include "display_ctl/store/mode_reading.h"

#include "platform/entry_reading.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

ModeReading modeReadingOf(std::string_view text) {
    ModeReading reading;
    reading.text = std::string(text);
    reading.bridgeLive = state::isLiveModeByte(state::modeFirstByte(text));
    if (const auto value = state::modeInteger(text)) {
        reading.state = ModeFileState::integer;
        reading.playerMode = *value;
    } else {
        reading.state = ModeFileState::noInteger;
        // A file that holds the integer -1 gives the same playerMode, so only `state` tells the
        // two cases apart.
        reading.playerMode = -1;
    }
    return reading;
}

ModeReading readModeFile(const fs::path& path) {
    const platform::EntryReading entry = platform::readEntry(path, state::kModeRule);
    const std::optional<std::string> text = state::modeTextOf(entry);
    // Without text the defaults stand: `text` stays nullopt, playerMode -1 and bridgeLive false.
    // Only the state and the reason are filled in.
    if (!text) {
        ModeReading reading;
        reading.state = entry.state == platform::EntryState::missing ? ModeFileState::missing : ModeFileState::unopenable;
        reading.reason = entry.reason;
        return reading;
    }
    ModeReading reading = modeReadingOf(*text);
    // Must come after modeReadingOf(), which has already set a state from the substitute text. The
    // entry's type overrides that state, while the text and both programs' values are kept.
    if (entry.state == platform::EntryState::notRegular) {
        reading.state = ModeFileState::notRegular;
        reading.reason = entry.reason;
    }
    return reading;
}

ModeReading readMode(const fs::path& stateDir) { return readModeFile(state::modePath(stateDir)); }

// `path` is used only for the missing and no-integer lines; the unopenable and not-regular lines
// rely on `reading.reason` being set.
std::string describeMode(const ModeReading& reading, const fs::path& path) {
    const std::string bridgeStops = "; the image player waits and the MIDI bridge stops";
    switch (reading.state) {
    case ModeFileState::missing:
        return "missing file: both held (" + path.string() + " does not exist" + bridgeStops + ")";
    case ModeFileState::unopenable:
        return "unreadable file: both held (" + reading.reason + bridgeStops + ")";
    case ModeFileState::notRegular:
        return "not a file: both held (" + reading.reason +
               "; it is never opened and reads as empty: the image player reads -1, the MIDI bridge is not live)";
    case ModeFileState::noInteger:
        // The bridge needs no integer, only its first byte, so it can be live even here.
        return reading.bridgeLive ? "unreadable content: live (MIDI bridge) (the image player reads -1)"
                                  : "unreadable content: both held (no integer in " + path.string() +
                                        "; the image player reads -1)";
    case ModeFileState::integer:
        break;
    }
    const std::string value = std::to_string(reading.playerMode);
    if (reading.playerMode == 0) {
        return value + ": image player";
    }
    if (reading.bridgeLive) {
        return value + ": live (MIDI bridge)";
    }
    // `value` is printed afresh from the integer, not taken from the file, so it can start with
    // '1' when the file's text does not. Larger numbers come here too: 12 after a leading space is
    // reported as "12: both held" with this explanation.
    if (value.front() == '1') {
        // " 1" or "+1": the player reads 1, but the bridge reads only the
        // first character, which is not '1'.
        return value + ": both held (the MIDI bridge reads only the first character, which is not '1')";
    }
    return value + ": both held";
}

}  // namespace display_ctl
