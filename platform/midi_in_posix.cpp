// Chooses the MIDI input backend for a port number: a stream entry in the
// state directory wins, the ALSA sequencer serves every other number.
#include <algorithm>
#include <system_error>

#include "platform/midi_in.h"
#include "platform/midi_in_backends_posix.h"
#include "platform/state_dir.h"

namespace platform {

namespace {
std::filesystem::path streamEntryPath(int port) { return stateDirectory() / ("midi" + std::to_string(port)); }

// An entry that exists as a name (even a link whose target is gone, as while
// a USB MIDI interface is unplugged) is the stream the operator meant.
bool entryExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}
}  // namespace

std::unique_ptr<MidiInput> MidiInput::open(int port, MidiCallback callback, std::string* error) {
    if (port >= 0) {
        const auto path = streamEntryPath(port);
        if (entryExists(path)) return midi_backend::openStreamInput(port, path, std::move(callback), error);
    }
    return midi_backend::openSequencerInput(port, std::move(callback), error);
}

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
        ports.push_back({std::stoi(digits), std::move(description)});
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
