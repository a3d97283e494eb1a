/*
 * Reads or sets the mode number behind one command. parseModeArguments turns the arguments into a
 * ModeCommand whose optional number decides what runMode does: left empty it shows the mode,
 * filled it writes the mode first. Both paths end in the same describeMode text, so showing and
 * setting answer in the same words.
 */
#include "display_ctl/cli/mode_command.h"

#include <ostream>

#include "display_ctl/store/environment.h"
#include "display_ctl/store/mode_reading.h"
#include "display_ctl/store/numbers.h"
#include "display_ctl/store/state_files.h"

namespace display_ctl {

namespace fs = std::filesystem;

Parsed<ModeCommand> parseModeArguments(std::span<const std::string> args) {
    // No options are listed, and under the default rules "-1" is a value, so negative modes need
    // no "--" before them.
    auto reading = readOptions(args, {});
    const auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<ModeCommand>(std::move(reading));
    const std::vector<std::string>& values = read->values;
    if (values.empty()) {
        return ModeCommand{};
    }
    if (values.size() > 1) {
        return "takes one integer, got " + std::to_string(values.size()) + " arguments";
    }
    std::string problem;
    const auto mode = parseInteger(values.front(), problem);
    if (!mode) {
        return "'" + values.front() + "' " + problem;
    }
    return ModeCommand{mode};
}

std::string modeHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] mode [N]

Without N, shows the mode as the image player reads it and which program
it selects:
  0                      the image player (bitmap_player) may transmit
  1, or any content whose first character is 1 (10, 100, ...)
                         live mode: the MIDI bridge (midi_bridge) may transmit
  anything else          both hold back; so do a missing file (the MIDI
                         bridge then stops) and content with no integer
With N, an integer such as 0, 1 or 2 (negative ones too), sets the mode: writes
"N" and a line end to mode.txt in the state directory in one atomic step, so
that no program ever reads a half-written file.
)HELP";
}

int runMode(const ModeCommand& command, const fs::path& stateDir, const Environment& env) {
    const fs::path path = stateDir / kModeFileName;
    // Tests whether a number was given, not what it is: mode 0 is a filled optional and goes on to
    // the write.
    if (!command.newMode) {
        env.out << describeMode(readMode(stateDir), path) << "\n";
        return kExitSuccess;
    }
    const Status written = setMode(stateDir, *command.newMode);
    if (!written.ok()) {
        env.err << "display_ctl mode: " << written.error << "\n";
        return kExitFailure;
    }
    // Describes the text made for the new number instead of reading mode.txt again, so a change by
    // another program just after the write does not show up here.
    env.out << describeMode(modeReadingOf(modeFileText(*command.newMode)), path) << "\n";
    return kExitSuccess;
}

}  // namespace display_ctl
