// The state directory's MIDI entries for input number n, and what stands for
// each number: <state directory>/midi<n> (a stream) wins; else
// <state directory>/midi<n>.name names the sequencer input that --in n opens,
// read by the state directory's rule for it (links followed, at most 256
// bytes, blanks around the name trimmed); else n is the system's plain input
// n. midi_bridge and display_ctl decide through here, so both agree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devices/midi_port_finder.h"

namespace devices {

struct MidiNameEntry {
    enum class State { absent, named, unusable };
    State state = State::absent;
    std::string name;    // when named: trimmed, possibly empty (which matches no port)
    std::string reason;  // when unusable: one line naming the entry and why
};

MidiNameEntry readMidiNameEntry(const std::filesystem::path& path);

struct MidiEntryChoice {
    enum class Kind { plainNumber, stream, name };
    Kind kind = Kind::plainNumber;
    std::filesystem::path entry;  // the midi<n> or midi<n>.name that stands for n
    MidiNameEntry name;           // for Kind::name
};

MidiEntryChoice midiEntryFor(const std::filesystem::path& stateDir, int port);

// What midi_bridge --in n opens, for every n that has an entry or a system input.
struct MidiInputChoice {
    int number = 0;
    MidiEntryChoice choice;
    std::optional<MidiPortInfo> opens;     // the system input it opens (not for a stream)
    std::optional<MidiPortInfo> inPlaceOf;  // system input n, when an entry stands for n
};

std::vector<MidiInputChoice> chooseMidiInputs(const std::filesystem::path& stateDir,
                                              const std::vector<MidiPortInfo>& systemInputs);

}  // namespace devices
