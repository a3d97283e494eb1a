// The console's status view: the port names and where they lead, the MIDI
// inputs with their numbers, and what looks wrong in the state directory.
//
// Gathering reads the file system and asks the platform for its MIDI inputs;
// the result is JSON for GET /api/state:
//   {"ports": [...], "serialDevices": [...], "midiInputs": [...], "findings": [...]}
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/midi_in.h"

namespace display_ctl::console {

nlohmann::json gatherStatus(const std::filesystem::path& devRoot, const std::filesystem::path& stateDir,
                            const std::vector<platform::MidiPortInfo>& sequencerInputs);

}  // namespace display_ctl::console
