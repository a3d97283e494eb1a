// Turns a raw MIDI byte stream (a FIFO, /dev/midi1, /dev/snd/midiC1D0) into
// complete channel messages, one packed value each.
//
// How it works: a small state machine fed one byte at a time.
// - A channel status byte (0x80-0xEF) becomes the running status; data bytes
//   that follow complete a message after two bytes, or one for program change
//   (0xCn) and channel pressure (0xDn). Further data bytes reuse the running
//   status, so "90 3C 64 3E 64" is two Note On messages.
// - Real-time bytes (0xF8-0xFF) may stand anywhere, even between the data bytes
//   of a message; they are passed over and change nothing.
// - 0xF0 starts System Exclusive: everything up to 0xF7, or up to the next
//   status byte (which then counts as usual), is skipped.
// - System common bytes (0xF1-0xF7) cancel the running status; data bytes with
//   no status in force are dropped until the next status byte resynchronises.
// A message is packed as status | data1 << 8 | data2 << 16 (data2 is 0 for a
// one-data-byte message), the layout of a WinMM short message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace devices {

class MidiStreamParser {
public:
    // Takes the next byte of the stream; returns the packed message when this
    // byte completes one, nullopt otherwise.
    std::optional<std::uint32_t> feed(std::uint8_t byte) noexcept;

    // Feeds every byte and returns the messages completed, in order.
    std::vector<std::uint32_t> feedAll(std::span<const std::uint8_t> bytes);

private:
    void takeStatus(std::uint8_t status) noexcept;
    [[nodiscard]] std::size_t dataBytesNeeded() const noexcept;

    std::uint8_t runningStatus_ = 0;  // 0: no status in force
    bool inSystemExclusive_ = false;
    std::array<std::uint8_t, 2> data_{};
    std::size_t dataCount_ = 0;
};

}  // namespace devices
