// Chooses the MIDI input backend for a port number: a stream entry midi<n> in
// the state directory wins, then a name entry midi<n>.name choosing a
// sequencer input by its name; the ALSA sequencer's input n serves every other
// number.
#include <system_error>

#include "devices/midi_in.h"
#include "devices/midi_in_posix.h"
#include "devices/midi_name_entry.h"
#include "platform/state_dir.h"

namespace devices {

std::unique_ptr<MidiInput> MidiInput::open(int port, MidiCallback callback, std::string* error, MidiNotice notice) {
    if (!notice) notice = printMidiNotice;
    WantedPort wanted{port, {}};
    if (port >= 0) {
        const MidiEntryChoice choice = midiEntryFor(platform::stateDirectory(), port);
        if (choice.kind == MidiEntryChoice::Kind::stream) {
            return midi_backend::openStreamInput(port, choice.entry, std::move(callback), std::move(notice), error);
        }
        if (choice.kind == MidiEntryChoice::Kind::name && choice.name.state == MidiNameEntry::State::unusable) {
            // Never a fall-back to plain number n: the operator meant another port.
            if (error) *error = choice.name.reason;
            return nullptr;
        }
        if (choice.kind == MidiEntryChoice::Kind::name) wanted = WantedPort{std::nullopt, choice.name.name};
    }
    return midi_backend::openSequencerInput(port, wanted, std::move(callback), std::move(notice), error);
}

std::vector<MidiPortInfo> listSystemMidiInputs() { return midi_backend::listSequencerInputs(); }

std::vector<MidiPortInfo> listMidiInputs() {
    std::vector<MidiPortInfo> ports;
    for (auto& input : chooseMidiInputs(platform::stateDirectory(), midi_backend::listSequencerInputs())) {
        if (input.choice.kind == MidiEntryChoice::Kind::stream) {
            std::error_code ec;
            std::string description = input.choice.entry.string();
            if (std::filesystem::is_symlink(input.choice.entry, ec)) {
                description += " -> " + std::filesystem::read_symlink(input.choice.entry, ec).string();
            }
            ports.push_back({input.number, std::move(description), {}});
        } else if (input.opens) {
            ports.push_back({input.number, std::move(input.opens->name), std::move(input.opens->address)});
        }
    }
    return ports;
}

}  // namespace devices
