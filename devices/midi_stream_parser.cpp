/*
 * Assembles channel messages from single bytes: feed() passes status bytes to takeStatus(), which
 * picks the state, and collects data bytes until dataBytesNeeded() is met. The state outlives each
 * call, so a message may be split between buffers, and each stream needs its own parser.
 */
#include "devices/midi_stream_parser.h"

namespace devices {

namespace {
constexpr std::uint8_t kSystemExclusive = 0xF0;
constexpr std::uint8_t kEndOfExclusive = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;
constexpr std::uint8_t kFirstSystem = 0xF0;

constexpr bool isStatus(std::uint8_t byte) { return (byte & 0x80U) != 0; }
}  // namespace

std::optional<std::uint32_t> MidiStreamParser::feed(std::uint8_t byte) noexcept {
    // Tested before isStatus(), since these bytes also have the top bit set and would otherwise
    // discard a half-read message.
    if (byte >= kFirstRealTime) return std::nullopt;
    if (isStatus(byte)) {
        takeStatus(byte);
        return std::nullopt;
    }
    if (inSystemExclusive_ || runningStatus_ == 0) return std::nullopt;

    data_[dataCount_++] = byte;
    if (dataCount_ < dataBytesNeeded()) return std::nullopt;
    // 90 3C 64 gives 0x643C90. The count is checked because data_[1] may still hold a byte of an
    // earlier message.
    const std::uint32_t packed = runningStatus_ | (static_cast<std::uint32_t>(data_[0]) << 8U) |
                                 (dataCount_ == 2 ? static_cast<std::uint32_t>(data_[1]) << 16U : 0U);
    dataCount_ = 0;
    return packed;
}

std::vector<std::uint32_t> MidiStreamParser::feedAll(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> messages;
    for (const std::uint8_t byte : bytes) {
        if (const auto message = feed(byte)) messages.push_back(*message);
    }
    return messages;
}

void MidiStreamParser::takeStatus(std::uint8_t status) noexcept {
    // A status byte in mid-message drops the partial data: in 90 3C 80, the 3C is lost.
    dataCount_ = 0;
    if (inSystemExclusive_) {
        inSystemExclusive_ = false;
        // EOX only closes the exclusive; any other status also starts its own message.
        if (status == kEndOfExclusive) return;
    }
    if (status < kFirstSystem) {
        runningStatus_ = status;
        return;
    }
    // System common messages carry no channel and end any running status.
    runningStatus_ = 0;
    inSystemExclusive_ = status == kSystemExclusive;
}

std::size_t MidiStreamParser::dataBytesNeeded() const noexcept {
    const unsigned kind = runningStatus_ & 0xF0U;
    return (kind == 0xC0U || kind == 0xD0U) ? 1 : 2;
}

}  // namespace devices
