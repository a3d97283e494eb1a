// What a run of display_ctl takes from outside, and the exit statuses it
// returns. Every command runs against an Environment, so tests run the whole
// tool in-process with their own streams, /dev and MIDI inputs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <vector>

#include "devices/midi_in.h"

namespace display_ctl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Environment {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    std::filesystem::path defaultStateDir;
    std::filesystem::path devRoot = "/dev";
    // Every input port of the MIDI system (the ALSA sequencer) in its plain numbering.
    std::function<std::vector<devices::MidiPortInfo>()> systemMidiInputs{};
    std::chrono::milliseconds patternPollInterval{20};
};

// The system's MIDI inputs, none when the environment gives no way to list them.
inline std::vector<devices::MidiPortInfo> systemInputs(const Environment& env) {
    return env.systemMidiInputs ? env.systemMidiInputs() : std::vector<devices::MidiPortInfo>{};
}

}  // namespace display_ctl
