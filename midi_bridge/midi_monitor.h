// The bridge's input side: the MIDI inputs, the message table and Ctrl+C.
//
// Every requested input is a MidiPort in `inputPorts`, newest first. Each
// input calls midiInputProc on a thread of its backend for every short
// message; it prints the message as one line of the table and, for Note On,
// sets the note's column of liveRow. Standard output is shared with the sender
// on the main thread through the console output, whose one lock keeps every
// line whole and, held across both, a Note On's line and its column change
// together.
// consoleCtrlHandler stops and closes the inputs and lets the process end.
#pragma once

#include <cstdint>
#include <forward_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/midi_in.h"

namespace midi_bridge {

struct MidiPort {
    int port = 0;
    std::unique_ptr<devices::MidiInput> handle;
};

extern std::forward_list<MidiPort> inputPorts;

// The table line for the short message `param1` from input `deviceId`, or
// nullopt for messages that print nothing (system messages, no status byte).
[[nodiscard]] std::optional<std::string> formatMidiMessage(int deviceId, std::uint32_t param1);

// The input callback: applies a Note On to liveRow, then prints the line of a
// short data message (so a packet sent after the line has appeared carries
// the note); the line leaves at once, nothing is buffered. Other message
// codes are ignored.
void midiInputProc(const devices::MidiInput& handle, unsigned message, std::uintptr_t instance,
                   std::uint32_t param1, std::uint32_t param2);

// Puts each port of `ports` (command-line order) at the front of inputPorts,
// so they are opened and started in the reverse order.
void buildInputPorts(const std::vector<int>& ports);

// Opens every input in inputPorts' order. Returns the number of the first port
// that cannot be opened (the ports opened before it stay open), or nullopt.
[[nodiscard]] std::optional<int> openInputPorts();

// Starts every input in inputPorts.
void startInputPorts();

// Stops and closes every input and empties inputPorts.
void closeInputPorts();

// Console control: closes the inputs and reports the event as not handled,
// so that the process ends as the event would have ended it.
bool consoleCtrlHandler(int event);

}  // namespace midi_bridge
