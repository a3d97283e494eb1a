// The wire format between the host and the display controller.
//
// A row packet is 56 bytes: the magic "KZRW", a u16 command, a u16 argument and
// 24 u16 on-times (column 0 first), all little-endian with no gaps. Before each
// packet the device sends one ACK byte (0x06). After the manual pattern the
// device answers with an 8-byte performance record.
//
// The structs mirror the layout so the compiler checks every offset, but the
// bytes that cross the line are always produced by packRow()/packPerformance()
// and read back by unpackRow()/unpackPerformance(), which are little-endian on
// any host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

inline constexpr std::array<char, 4> kRowMagic{'K', 'Z', 'R', 'W'};
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::size_t kColumns = 24;
inline constexpr std::size_t kRowPacketSize = 56;
inline constexpr std::size_t kPerformanceRecordSize = 8;

// Every packet of the image player carries command 1 and argument 800; every
// packet of the MIDI bridge carries command 2 and argument 0.
inline constexpr std::uint16_t kPlayerCommand = 1;
inline constexpr std::uint16_t kPlayerArgument = 800;
inline constexpr std::uint16_t kBridgeCommand = 2;
inline constexpr std::uint16_t kBridgeArgument = 0;

struct rowData {
    std::array<char, 4> magic{};
    std::uint16_t command = 0;
    std::uint16_t argument = 0;
    std::array<std::uint16_t, kColumns> onTimes{};

    friend constexpr bool operator==(const rowData&, const rowData&) = default;
};

// The player's on-times are configured in microseconds and sent in ticks of
// 50 microseconds, rounded down.
inline constexpr std::uint16_t kMicrosPerTick = 50;
constexpr std::uint16_t ticksFromMicros(std::uint16_t micros) {
    return static_cast<std::uint16_t>(micros / kMicrosPerTick);
}

// Who a row is from: the command and argument every packet of one program carries.
struct RowHeader {
    std::uint16_t command = 0;
    std::uint16_t argument = 0;
};
inline constexpr RowHeader kPlayerHeader{kPlayerCommand, kPlayerArgument};
inline constexpr RowHeader kBridgeHeader{kBridgeCommand, kBridgeArgument};

// The one place a row is made: the magic, the sender's header and the 24
// on-times (ticks of 50 microseconds, or raw velocities), column 0 first.
constexpr rowData makeRow(RowHeader header, const std::array<std::uint16_t, kColumns>& onTimes) {
    rowData row;
    row.magic = kRowMagic;
    row.command = header.command;
    row.argument = header.argument;
    row.onTimes = onTimes;
    return row;
}

struct performanceData {
    std::uint32_t num_loops = 0;
    std::uint16_t fifty_micros = 0;
    std::array<std::uint8_t, 2> reserved{};  // read, never interpreted

    friend constexpr bool operator==(const performanceData&, const performanceData&) = default;
};

static_assert(sizeof(rowData) == kRowPacketSize);
static_assert(offsetof(rowData, magic) == 0);
static_assert(offsetof(rowData, command) == 4);
static_assert(offsetof(rowData, argument) == 6);
static_assert(offsetof(rowData, onTimes) == 8);
static_assert(sizeof(performanceData) == kPerformanceRecordSize);
static_assert(offsetof(performanceData, num_loops) == 0);
static_assert(offsetof(performanceData, fifty_micros) == 4);
static_assert(offsetof(performanceData, reserved) == 6);

using RowPacketBytes = std::array<std::uint8_t, kRowPacketSize>;
using PerformanceRecordBytes = std::array<std::uint8_t, kPerformanceRecordSize>;

namespace wire_detail {
constexpr void putU16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value & 0xFFU);
    out[1] = static_cast<std::uint8_t>(value >> 8U);
}
constexpr std::uint16_t getU16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8U));
}
}  // namespace wire_detail

constexpr RowPacketBytes packRow(const rowData& row) {
    RowPacketBytes bytes{};
    for (std::size_t i = 0; i < row.magic.size(); ++i) bytes[i] = static_cast<std::uint8_t>(row.magic[i]);
    wire_detail::putU16(&bytes[4], row.command);
    wire_detail::putU16(&bytes[6], row.argument);
    for (std::size_t c = 0; c < kColumns; ++c) wire_detail::putU16(&bytes[8 + 2 * c], row.onTimes[c]);
    return bytes;
}

constexpr rowData unpackRow(std::span<const std::uint8_t, kRowPacketSize> bytes) {
    rowData row;
    for (std::size_t i = 0; i < row.magic.size(); ++i) row.magic[i] = static_cast<char>(bytes[i]);
    row.command = wire_detail::getU16(&bytes[4]);
    row.argument = wire_detail::getU16(&bytes[6]);
    for (std::size_t c = 0; c < kColumns; ++c) row.onTimes[c] = wire_detail::getU16(&bytes[8 + 2 * c]);
    return row;
}

constexpr PerformanceRecordBytes packPerformance(const performanceData& record) {
    PerformanceRecordBytes bytes{};
    for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>((record.num_loops >> (8U * i)) & 0xFFU);
    wire_detail::putU16(&bytes[4], record.fifty_micros);
    bytes[6] = record.reserved[0];
    bytes[7] = record.reserved[1];
    return bytes;
}

constexpr performanceData unpackPerformance(std::span<const std::uint8_t, kPerformanceRecordSize> bytes) {
    performanceData record;
    for (unsigned i = 0; i < 4; ++i) record.num_loops |= static_cast<std::uint32_t>(bytes[i]) << (8U * i);
    record.fifty_micros = wire_detail::getU16(&bytes[4]);
    record.reserved = {bytes[6], bytes[7]};
    return record;
}

constexpr bool hasRowMagic(const rowData& row) { return row.magic == kRowMagic; }

}  // namespace common
