// Feeding notes to a MIDI bridge without a keyboard.
//
// How this works
// - The bridge reads input port n from <state directory>/midi<n> when that
//   entry exists, as a raw MIDI byte stream. Here that entry is a FIFO: it is
//   created when missing (so create it before starting the bridge, which
//   otherwise falls back to the ALSA sequencer for that port).
// - A message is written with one write of three bytes; a pipe write of up to
//   PIPE_BUF bytes is atomic, so notes from several writers never interleave.
// - The FIFO is opened non-blocking: with no reader the open fails at once
//   (ENXIO) instead of hanging, and that is reported as "no MIDI bridge is
//   reading midi<n>". A bridge reopens its FIFO after each writer leaves, so
//   a missing reader is retried for a short moment before giving up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace display_ctl {

using MidiMessage = std::array<std::uint8_t, 3>;

// Note On (0x90) or Note Off (0x80) on `channel` (0-15); note and velocity
// must be 0-127.
MidiMessage noteOnMessage(int channel, int note, int velocity);
MidiMessage noteOffMessage(int channel, int note, int velocity);

// "90 3C 64": the bytes as the bridge's message table shows them.
std::string formatMessage(const MidiMessage& message);

std::filesystem::path midiStreamPath(const std::filesystem::path& stateDir, int port);

enum class FifoOutcome { created, existed, failed };
struct FifoResult {
    FifoOutcome outcome = FifoOutcome::failed;
    std::string error;  // set when failed
};

// Makes sure `path` is a FIFO: creates it when nothing is there, accepts an
// existing FIFO, refuses anything else (a link to a raw MIDI device would
// send the note to that device, not to the bridge).
FifoResult ensureFifo(const std::filesystem::path& path);

enum class SendOutcome { sent, noReader, failed };
struct SendResult {
    SendOutcome outcome = SendOutcome::failed;
    std::string error;  // set when failed
};

// Writes `message` into the FIFO at `path` (which must exist). A FIFO with no
// reader is tried again until `readerGrace` has passed.
SendResult sendToStream(const std::filesystem::path& path, const MidiMessage& message,
                        std::chrono::milliseconds readerGrace = std::chrono::milliseconds{250});

}  // namespace display_ctl
