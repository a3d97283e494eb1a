/*
 * Builds three-byte MIDI note messages and prints them as hex; both note kinds go through one
 * helper that differs only in the status nibble.
 */
#include "display_ctl/store/midi_note.h"

#include <cstdio>

#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;

MidiMessage channelMessage(std::uint8_t kind, int channel, int note, int velocity) {
    // The masks keep each value in its own bits, so a data byte never looks like a status byte.
    // Note On, channel 2, note 60, velocity 100 gives 92 3C 64; note 128 would wrap to 0.
    return {static_cast<std::uint8_t>(kind | (channel & 0x0F)), static_cast<std::uint8_t>(note & 0x7F),
            static_cast<std::uint8_t>(velocity & 0x7F)};
}

}  // namespace

MidiMessage noteOnMessage(int channel, int note, int velocity) {
    return channelMessage(kNoteOn, channel, note, velocity);
}

MidiMessage noteOffMessage(int channel, int note, int velocity) {
    return channelMessage(kNoteOff, channel, note, velocity);
}

std::string formatMessage(const MidiMessage& message) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", message[0], message[1], message[2]);
    return text;
}

fs::path midiStreamPath(const fs::path& stateDir, int port) { return state::midiStreamPath(stateDir, port); }

}  // namespace display_ctl
