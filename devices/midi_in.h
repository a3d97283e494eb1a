// MIDI input, one object per opened input port.
//
// Principles of operation
// - MidiInput::open(port, callback) opens input port `port` without starting
//   it; start() begins delivery, stop() ends it, close() releases the port.
//   Destruction stops and closes.
// - Every complete channel or system short message is delivered to the callback
//   as one packed value: status in bits 0-7, data1 in bits 8-15, data2 in bits
//   16-23, with message code kMidiData. The callback runs on a thread of the
//   backend, never on the thread that opened the input.
// - Backends: <state directory>/midi<n> read as a raw MIDI byte stream (a FIFO
//   or a raw MIDI device; a FIFO is reopened when its writer goes), else the
//   ALSA sequencer through RtMidi, found by the name in
//   <state directory>/midi<n>.name when that exists, else by its number
//   (POSIX); WinMM (Windows).
// - An input whose device goes away is opened again when it comes back
//   (looked for about every 250 ms); `notice` gets one line when it goes and
//   one when it is back, on the input's own thread (standard error when no
//   notice is given).
// - deviceId() is the identifier printed in the message table: the port number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/midi_port_finder.h"

namespace devices {

// The message code of a short data message (the value of MIM_DATA).
inline constexpr unsigned kMidiData = 0x3C3;

class MidiInput;

using MidiCallback =
    std::function<void(const MidiInput& handle, unsigned message, std::uint32_t param1, std::uint32_t param2)>;
// One diagnostic line, without its line end.
using MidiNotice = std::function<void(const std::string& line)>;

class MidiInput {
public:
    virtual ~MidiInput() = default;
    // Returns nullptr on failure, with a one-line reason in `error` when given.
    static std::unique_ptr<MidiInput> open(int port, MidiCallback callback, std::string* error = nullptr,
                                           MidiNotice notice = {});

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
    [[nodiscard]] virtual int deviceId() const = 0;
};

// Input ports in the bridge's numbering, for listing by display_ctl: the
// <state directory>/midi<n> streams (the name is the path, with " -> target"
// for a link) and the sequencer inputs that no stream stands in for.
std::vector<MidiPortInfo> listMidiInputs();

// Every input port of the MIDI system (the ALSA sequencer, WinMM) in the
// bridge's plain numbering, including those a state directory entry stands
// in for.
std::vector<MidiPortInfo> listSystemMidiInputs();

// Where a notice goes when the program gives none: one line on standard error.
void printMidiNotice(const std::string& line);

}  // namespace devices
