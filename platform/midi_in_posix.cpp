// Chooses the MIDI input backend for a port number: a stream entry midi<n> in
// the state directory wins, then a name entry midi<n>.name choosing a
// sequencer input by its name; the ALSA sequencer's input n serves every other
// number.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/state_entries.h"
#include "platform/midi_in.h"
#include "platform/midi_in_backends_posix.h"
#include "platform/midi_name_entry.h"
#include "platform/state_dir.h"

namespace platform {

namespace {

// An entry that exists as a name (even a link whose target is gone, as while
// a USB MIDI interface is unplugged) is the stream the operator meant.
bool entryExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

void printMidiNotice(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::unique_ptr<MidiInput> MidiInput::open(int port, MidiCallback callback, std::string* error, MidiNotice notice) {
    if (!notice) notice = printMidiNotice;
    WantedPort wanted{port, {}};
    if (port >= 0) {
        const auto stream = state::midiStreamPath(stateDirectory(), port);
        if (entryExists(stream)) {
            return midi_backend::openStreamInput(port, stream, std::move(callback), std::move(notice), error);
        }
        const MidiNameEntry named = readMidiNameEntry(state::midiNamePath(stateDirectory(), port));
        if (named.state == MidiNameEntry::State::unusable) {
            // Never a fall-back to plain number n: the operator meant another port.
            if (error) *error = named.reason;
            return nullptr;
        }
        if (named.state == MidiNameEntry::State::named) wanted = WantedPort{std::nullopt, named.name};
    }
    return midi_backend::openSequencerInput(port, wanted, std::move(callback), std::move(notice), error);
}

std::vector<MidiPortInfo> listSystemMidiInputs() { return midi_backend::listSequencerInputs(); }

std::vector<MidiPortInfo> listMidiInputs() {
    std::vector<MidiPortInfo> ports;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(stateDirectory(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("midi") || name.size() == 4) continue;
        const std::string digits = name.substr(4);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        std::string description = entry.path().string();
        if (entry.is_symlink(ec)) description += " -> " + std::filesystem::read_symlink(entry.path(), ec).string();
        ports.push_back({std::stoi(digits), std::move(description), {}});
    }
    for (auto& sequencerPort : midi_backend::listSequencerInputs()) {
        const bool shadowed = std::any_of(ports.begin(), ports.end(),
                                          [&](const MidiPortInfo& p) { return p.number == sequencerPort.number; });
        if (!shadowed) ports.push_back(std::move(sequencerPort));
    }
    std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return ports;
}

}  // namespace platform
