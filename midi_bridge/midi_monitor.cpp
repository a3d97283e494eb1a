/*
 * Runs the MIDI inputs from opening to closing and turns their messages into table lines and row
 * changes. buildInputPorts fills the list, openInputPorts attaches a handle to each entry, and
 * startInputPorts then lets them run, in that order. A message passes through midiInputProc, which
 * formats it, stores a Note On in liveRow, writes the line and reports to the program activity.
 * closeInputPorts undoes the set-up, from the main thread or through consoleCtrlHandler.
 */
#include "common/program_activity.h"
#include "midi_bridge/midi_monitor.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "midi_bridge/live_row.h"
#include "platform/console_output.h"

namespace midi_bridge {

// The functions here hold inputPortsMutex() whenever they touch this list.
std::forward_list<MidiPort> inputPorts;

namespace {

// Start-up fills inputPorts on the main thread while the console control
// thread may already empty it.
std::mutex& inputPortsMutex() {
    static std::mutex mutex;
    return mutex;
}

struct ShortMessage {
    unsigned status;
    unsigned data1;
    unsigned data2;
    [[nodiscard]] unsigned kind() const { return status & 0xF0U; }
    [[nodiscard]] unsigned channel() const { return status & 0x0FU; }
};

// The status byte sits lowest: 0x00643C90 splits into status 0x90, data1 60 and data2 100.
ShortMessage splitMessage(std::uint32_t param1) {
    return {param1 & 0xFFU, (param1 >> 8U) & 0xFFU, (param1 >> 16U) & 0xFFU};
}

template <typename... Values>
std::string formatLine(const char* format, Values... values) {
    std::array<char, 160> buffer{};
    // snprintf returns the length the whole text needs, even when it cuts it, so a line must stay
    // below 160 characters; an error's negative result becomes an empty string.
    const int length = std::snprintf(buffer.data(), buffer.size(), format, values...);
    return std::string(buffer.data(), static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace

std::optional<std::string> formatMidiMessage(int deviceId, std::uint32_t param1) {
    const ShortMessage m = splitMessage(param1);
    const int id = deviceId;
    switch (m.kind()) {
        case 0x80:
            return formatLine(" %3d | %02X %02X %02X | Note Off         | Channel %2d | Pitch    %3d | Velocity %3d\n",
                              id, m.status, m.data1, m.data2, m.channel(), m.data1, m.data2);
        case 0x90:
            return formatLine(" %3d | %02X %02X %02X | Note On          | Channel %2d | Pitch    %3d | Velocity %3d\n",
                              id, m.status, m.data1, m.data2, m.channel(), m.data1, m.data2);
        case 0xA0:
            return formatLine(" %3d | %02X %02X %02X | Key Pressure     | Channel %2d | Pitch    %3d | Amount   %3d\n",
                              id, m.status, m.data1, m.data2, m.channel(), m.data1, m.data2);
        case 0xB0:
            return formatLine(" %3d | %02X %02X %02X | Control Change   | Channel %2d | Number   %3d | Value    %3d\n",
                              id, m.status, m.data1, m.data2, m.channel(), m.data1, m.data2);
        case 0xC0:
            return formatLine(" %3d | %02X %02X    | Program Change   | Channel %2d | Number   %3d |\n", id, m.status,
                              m.data1, m.channel(), m.data1);
        case 0xD0:
            return formatLine(" %3d | %02X %02X    | Channel Pressure | Channel %2d | Amount   %3d |\n", id, m.status,
                              m.data1, m.channel(), m.data1);
        case 0xE0:
            // Two 7-bit halves, data2 the high one, make 0 to 16383: data1 0 with data2 0x40
            // prints 8192.
            return formatLine(" %3d | %02X %02X %02X | Pitch Wheel      | Channel %2d | Amount %5d |\n", id, m.status,
                              m.data1, m.data2, m.channel(), (m.data2 << 7U) | m.data1);
        // Reached for kind 0xF0 and for kinds below 0x80, neither of which is a channel message.
        default:
            return std::nullopt;
    }
}

void midiInputProc(const devices::MidiInput& handle, unsigned message, std::uintptr_t /*instance*/,
                   std::uint32_t param1, std::uint32_t /*param2*/) {
    const int id = handle.deviceId();
    if (message != devices::kMidiData) return;
    const ShortMessage m = splitMessage(param1);
    const auto line = formatMidiMessage(id, param1);

    // Leaves before taking the output lock, so messages without a line touch neither output nor
    // row.
    if (!line) return;
    // The column is set before the line appears, and only the output lock is
    // held while printing: a packet sent after the line carries the note, and
    // a standard output that takes nothing never holds the row (and with it an
    // ACKed packet) back.
    platform::OutputHold output;
    const bool noteOn = m.kind() == 0x90;
    std::array<std::uint16_t, common::kColumns> onTimes{};
    if (noteOn) {
        liveRow.edit([&](common::rowData& row) {
            applyNoteOn(row, static_cast<int>(m.data1), static_cast<int>(m.data2));
            // Copied while the row is locked, so the activity report below shows the row exactly
            // as this note left it.
            onTimes = row.onTimes;
        });
    }
    output.write(*line);
    if (noteOn) common::programActivity().setOnTimes(onTimes);
    // Pitch -1 marks a line that is not a Note On; a Note On with velocity 0 still counts as one
    // and stores 0 in its column.
    common::programActivity().tableLine(*line, noteOn ? static_cast<int>(m.data1) : -1, noteOn ? static_cast<int>(m.data2) : 0);
}

void buildInputPorts(const std::vector<int>& ports) {
    const std::scoped_lock lock(inputPortsMutex());
    for (const int port : ports) inputPorts.push_front(MidiPort{port, nullptr});
}

std::optional<int> openInputPorts() {
    const std::scoped_lock lock(inputPortsMutex());
    for (MidiPort& input : inputPorts) {
        std::string reason;
        input.handle = devices::MidiInput::open(
            input.port,
            [](const devices::MidiInput& handle, unsigned message, std::uint32_t param1, std::uint32_t param2) {
                midiInputProc(handle, message, 0, param1, param2);
            },
            &reason, [](const std::string& line) { platform::writeDiagnostic(line + "\n"); });
        if (!input.handle) {
            platform::printDiagnostic("Cannot open MIDI input port #%d: %s\n", input.port,
                         reason.empty() ? "no such input" : reason.c_str());
            return input.port;
        }
    }
    return std::nullopt;
}

void startInputPorts() {
    const std::scoped_lock lock(inputPortsMutex());
    for (MidiPort& input : inputPorts) {
        if (input.handle) input.handle->start();
    }
}

void closeInputPorts() {
    // The lock is held until the last input is closed. The input callback must therefore not take
    // this mutex, or stopping an input could wait for it for ever.
    const std::scoped_lock lock(inputPortsMutex());
    for (MidiPort& input : inputPorts) {
        // Entries from a failed open onward have no handle.
        if (!input.handle) continue;
        input.handle->stop();
        input.handle->close();
    }
    // Emptying the list makes a second call, from the main thread after Ctrl+C or the reverse,
    // find nothing to do.
    inputPorts.clear();
}

bool consoleCtrlHandler(int /*event*/) {
    // An input thread may be waiting for a standard output that takes
    // nothing; set it free, or closing the inputs would wait for it for ever.
    platform::abandonOutput();
    closeInputPorts();
    return false;
}

}  // namespace midi_bridge
