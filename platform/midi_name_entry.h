// <state directory>/midi<n>.name: the name of the sequencer input that
// midi_bridge --in n opens, read by the state directory's rule for it (links
// followed, at most 256 bytes, blanks around the name trimmed). midi_bridge and
// display_ctl read it through here, so both see the same name.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

struct MidiNameEntry {
    enum class State { absent, named, unusable };
    State state = State::absent;
    std::string name;    // when named: trimmed, possibly empty (which matches no port)
    std::string reason;  // when unusable: one line naming the entry and why
};

MidiNameEntry readMidiNameEntry(const std::filesystem::path& path);

}  // namespace platform
