// Listing the ports an operator can hand to the programs.
//
// How this works
// - Serial devices: the stable names under <dev>/serial/by-id/ (links that
//   survive replugging, shown with the device they point to now), then the
//   USB adapters <dev>/ttyUSB* and <dev>/ttyACM*.
// - Port names in the state directory: links (COM3 -> /dev/ttyUSB0) and
//   device nodes that the programs open in place of the bare name, with
//   "(missing)" when a link points nowhere (an unplugged adapter: the programs
//   then wait for it) and the speed from a NAME.speed file.
// - MIDI inputs in the numbering that midi_bridge --in takes, one line per
//   number: what --in n opens (the stream midi<n>, the sequencer input that
//   midi<n>.name names, or sequencer input n with its client:port address and
//   name), and which sequencer input an entry stands in place of, so that
//   every sequencer input shows.
// - Gathering reads the file system; formatting is pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devices/midi_in.h"
#include "devices/midi_name_entry.h"

namespace display_ctl {

struct PortListing {
    std::vector<std::string> serialDevices;
    std::vector<std::string> stateDirPorts;
    std::vector<std::string> midiInputs;
};

// One line per serial device under `devRoot` (normally "/dev").
std::vector<std::string> listSerialDevices(const std::filesystem::path& devRoot);
// One line per port name entry in the state directory.
std::vector<std::string> listStateDirPorts(const std::filesystem::path& stateDir);
// The line of the one entry NAME, or nullopt when it is no port name entry
// (not there, not a link or device, or a name no port takes).
std::optional<std::string> describeStateDirPort(const std::filesystem::path& stateDir, const std::string& name);
// What `midi_bridge --in <input.number>` opens, as one line of text.
std::string describeMidiInput(const devices::MidiInputChoice& input);
// One line per MIDI input number: the entries in the state directory and
// `systemInputs`, every sequencer input in the bridge's plain numbering.
std::vector<std::string> listMidiPorts(const std::filesystem::path& stateDir,
                                       const std::vector<devices::MidiPortInfo>& systemInputs);

PortListing gatherPortListing(const std::filesystem::path& devRoot, const std::filesystem::path& stateDir,
                              const std::vector<devices::MidiPortInfo>& systemInputs);

// The listing as printed: three titled sections, "(none)" for an empty one.
std::string formatPortListing(const PortListing& listing, const std::filesystem::path& stateDir);

}  // namespace display_ctl
