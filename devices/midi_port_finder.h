// Finding a MIDI input port in a system's list of input ports: by the number
// the bridge takes, by a name an operator gave, and again after it went away.
//
// How it works
// - A port list is the system's input port names in its own order (RtMidi's
//   for the ALSA sequencer, WinMM's device order). numberPorts() numbers them
//   0, 1, 2, ... in that order; with ALSA naming it leaves out ALSA's own
//   "Midi Through" ports (so that port 0 is the first real input, as on
//   Windows) and splits off the " client:port" address RtMidi appends, which
//   is not part of the name.
// - findByName(): an exact match ignoring case beats a partial one (the wanted
//   text contained in the name, ignoring case); among partial matches the
//   first in port order wins. An empty name matches nothing.
// - findAgain(): a port that went away is the same port when it comes back
//   with the same name (ignoring case); the one at its old address is
//   preferred, else the first in port order, whatever number it has now.
// - MidiPortList is the small interface the reconnecting input asks for a
//   fresh list; tests hand it a fake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devices {

// An input port as the bridge numbers it.
struct MidiPortInfo {
    int number = 0;  // the number midi_bridge --in takes
    std::string name;
    std::string address{};  // a sequencer port's "client:port"; empty for a stream or a WinMM device
};

enum class PortNaming {
    alsaSequencer,  // RtMidi's ALSA names: "Client:Port 20:0", Midi Through left out
    plain,          // names as they stand, every port numbered (WinMM)
};

struct NumberedPort {
    unsigned index = 0;   // the system's own index, for opening it
    int number = 0;       // the number midi_bridge --in takes
    std::string name;     // without the address
    std::string address;  // "client:port", empty when the system has none
};

// What an input asks for: a port number, or a name.
struct WantedPort {
    std::optional<int> number;
    std::string name;  // used when number is empty
    [[nodiscard]] std::string describe() const;
};

class MidiPortList {
public:
    virtual ~MidiPortList() = default;
    // The input port names in the system's order; nullopt when the system
    // cannot be asked right now.
    virtual std::optional<std::vector<std::string>> inputNames() = 0;
};

std::vector<NumberedPort> numberPorts(const std::vector<std::string>& names, PortNaming naming);

std::optional<NumberedPort> findByNumber(const std::vector<NumberedPort>& ports, int number);
std::optional<NumberedPort> findByName(const std::vector<NumberedPort>& ports, std::string_view wanted);
std::optional<NumberedPort> findWanted(const std::vector<NumberedPort>& ports, const WantedPort& wanted);
std::optional<NumberedPort> findAgain(const std::vector<NumberedPort>& ports, const NumberedPort& lost);

// Whether `port` (name and address) is still in the list.
bool stillListed(const std::vector<NumberedPort>& ports, const NumberedPort& port);

// "20:0 Client:Port", or the name alone when there is no address.
std::string describePort(const NumberedPort& port);

}  // namespace devices
