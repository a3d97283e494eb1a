/*
 * Checks the byte layout of the row packet and the performance record by packing known values,
 * comparing bytes at fixed offsets and unpacking them again. A row packet has 8 header bytes
 * followed by 24 two-byte on-times, low byte first, so column c starts at byte 8 + 2 * c. Literal
 * bytes are compared as well as round trips, because a packer and unpacker that share the same
 * mistake would still agree with each other.
 */
#include "common/row_packet.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace common {
namespace {

// Packing is constexpr, so the layout is also checked at compile time.
constexpr rowData kSampleRow = [] {
    rowData row;
    row.magic = kRowMagic;
    row.command = 0x0102;
    row.argument = 800;
    // The high byte is 0x11 throughout and the low byte is the column number, so swapped bytes or
    // shifted columns show up: column 23 holds 0x1117.
    for (std::size_t c = 0; c < kColumns; ++c) row.onTimes[c] = static_cast<std::uint16_t>(0x1100 + c);
    return row;
}();
static_assert(packRow(kSampleRow)[4] == 0x02 && packRow(kSampleRow)[5] == 0x01);
static_assert(unpackRow(packRow(kSampleRow)) == kSampleRow);

TEST(RowPacket, PacksEveryFieldLittleEndianAtItsOffset) {
    const RowPacketBytes bytes = packRow(kSampleRow);
    const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 12);
    // The argument 800 is 0x0320, hence 0x20, 0x03 at bytes 6 and 7. Columns 0 and 1 follow as
    // 0x1100 and 0x1101.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{'K', 'Z', 'R', 'W', 0x02, 0x01, 0x20, 0x03, 0x00, 0x11, 0x01, 0x11}));
    EXPECT_EQ(bytes[54], 0x17);  // column 23, low byte
    EXPECT_EQ(bytes[55], 0x11);
}

TEST(RowPacket, KeepsBytesThatSerialLineDisciplinesMangle) {
    rowData row;
    row.magic = kRowMagic;
    const std::vector<std::uint16_t> awkward{0x0003, 0x000A, 0x000D, 0x0011, 0x0013, 0x007F, 0x00FF, 0xFF0A};
    for (std::size_t c = 0; c < awkward.size(); ++c) row.onTimes[c] = awkward[c];
    const RowPacketBytes bytes = packRow(row);
    // Column 6 holds 0x00FF, so its low byte sits at 20. Column 7 holds 0xFF0A and fills bytes 22
    // and 23 as 0x0A, 0xFF.
    EXPECT_EQ(bytes[8 + 2 * 6], 0xFF);
    EXPECT_EQ(bytes[8 + 2 * 7], 0x0A);
    EXPECT_EQ(bytes[8 + 2 * 7 + 1], 0xFF);
    EXPECT_EQ(unpackRow(bytes), row);
}

struct MadeRowCase {
    const char* name;
    RowHeader header;
    std::vector<std::pair<std::size_t, std::uint16_t>> litColumns;  // column, on-time
    std::vector<std::uint8_t> head;                                  // bytes 0..11
    std::uint8_t lastLow, lastHigh;                                  // bytes 54, 55 (column 23)
};

TEST(MakeRow, HeaderAndOnTimesBecomeThePacketBytes) {
    const std::vector<MadeRowCase> cases{
        {"player, all dark", kPlayerHeader, {}, {'K', 'Z', 'R', 'W', 1, 0, 0x20, 0x03, 0, 0, 0, 0}, 0, 0},
        {"bridge, all dark", kBridgeHeader, {}, {'K', 'Z', 'R', 'W', 2, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"player, first and last column",
         kPlayerHeader,
         {{0, 20}, {23, 0x0102}},
         {'K', 'Z', 'R', 'W', 1, 0, 0x20, 0x03, 20, 0, 0, 0},
         0x02,
         0x01},
        {"bridge velocities", kBridgeHeader, {{1, 127}, {23, 64}}, {'K', 'Z', 'R', 'W', 2, 0, 0, 0, 0, 0, 127, 0}, 64, 0},
    };
    for (const MadeRowCase& c : cases) {
        // Zeroed anew for each case, so columns a case does not list are dark and nothing carries
        // over from the case before.
        std::array<std::uint16_t, kColumns> onTimes{};
        for (const auto& [column, onTime] : c.litColumns) onTimes[column] = onTime;
        const RowPacketBytes bytes = packRow(makeRow(c.header, onTimes));
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12), c.head) << c.name;
        EXPECT_EQ(bytes[54], c.lastLow) << c.name;
        EXPECT_EQ(bytes[55], c.lastHigh) << c.name;
        // The byte checks above reach only columns 0, 1 and 23; this comparison covers the ones
        // between.
        EXPECT_EQ(unpackRow(bytes).onTimes, onTimes) << c.name;
    }
}

TEST(PerformanceRecord, UnpacksLittleEndianAndKeepsTheTrailingBytes) {
    const PerformanceRecordBytes bytes{0xE8, 0x03, 0x00, 0x00, 0x90, 0x01, 0xAA, 0x55};
    const performanceData record = unpackPerformance(bytes);
    // E8 03 00 00 reads as 0x000003E8, which is 1000, and 90 01 as 0x0190, which is 400.
    EXPECT_EQ(record.num_loops, 1000U);
    EXPECT_EQ(record.fifty_micros, 400U);
    EXPECT_EQ(record.reserved[0], 0xAA);
    // Packing again also covers the last byte, 0x55, which is not checked on its own.
    EXPECT_EQ(packPerformance(record), bytes);
}

}  // namespace
}  // namespace common
