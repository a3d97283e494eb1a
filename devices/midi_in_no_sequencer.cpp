// Stand-in for the ALSA sequencer backend in builds without RtMidi: only the
// <state directory>/midi<n> streams are available.
#include "devices/midi_in_posix.h"

namespace devices::midi_backend {

std::unique_ptr<MidiInput> openSequencerInput(int port, const WantedPort& /*wanted*/, MidiCallback /*callback*/,
                                              MidiNotice /*notice*/, std::string* error) {
    if (error) *error = "No MIDI stream entry midi" + std::to_string(port) + " and no ALSA sequencer in this build";
    return nullptr;
}

std::vector<MidiPortInfo> listSequencerInputs() { return {}; }

}  // namespace devices::midi_backend
