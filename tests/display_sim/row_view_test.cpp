/*
 * Checks how a row packet becomes one line of text. The small pieces come first, the sender's name
 * and the rounding of an on-time to a shade, then whole lines from formatRowLine in the plain,
 * terminal and coloured styles with a given full scale. Last comes RowView, which adds the state
 * between rows: the packet number and, unless it is fixed, the largest on-time so far.
 */
#include "display_sim/row_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace display_sim {
namespace {

// Columns 0-1 at 20, 2-3 at 10, 4 at 1, 23 at 5, the rest dark.
common::rowData sampleRow(std::uint16_t command) {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = command;
    row.argument = command == common::kPlayerCommand ? common::kPlayerArgument : common::kBridgeArgument;
    row.onTimes[0] = 20;
    row.onTimes[1] = 20;
    row.onTimes[2] = 10;
    row.onTimes[3] = 10;
    row.onTimes[4] = 1;
    // The last column is lit so that a line cut short or shifted shows at its right edge.
    row.onTimes[23] = 5;
    return row;
}

common::rowData uniformRow(std::uint16_t command, std::uint16_t onTime) {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = command;
    row.onTimes.fill(onTime);
    return row;
}

struct SenderCase {
    std::uint16_t command;
    const char* name;
};

class SenderNameTest : public ::testing::TestWithParam<SenderCase> {};

TEST_P(SenderNameTest, NamesTheSenderByCommand) {
    EXPECT_EQ(senderName(GetParam().command), GetParam().name);
}

// Only commands 1 and 2 have names; other values, up to the 16-bit limit, are shown by number so
// that an unexpected sender can still be identified.
INSTANTIATE_TEST_SUITE_P(Commands, SenderNameTest,
                         ::testing::Values(SenderCase{1, "player"}, SenderCase{2, "bridge"}, SenderCase{0, "cmd 0"},
                                           SenderCase{7, "cmd 7"}, SenderCase{65535, "cmd 65535"}));

struct ShadeCase {
    std::uint16_t onTime;
    std::uint16_t fullScale;
    unsigned top;
    unsigned expected;
};

class ShadeLevelTest : public ::testing::TestWithParam<ShadeCase> {};

TEST_P(ShadeLevelTest, RoundsUpRelativeToTheFullScale) {
    const auto& c = GetParam();
    EXPECT_EQ(shadeLevel(c.onTime, c.fullScale, c.top), c.expected);
}

// The level is onTime * top / fullScale rounded up and limited to top: 64 * 4 / 127 is just over 2
// and gives 3. The last case multiplies 65535 by 23, which needs more than 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Levels, ShadeLevelTest,
    ::testing::Values(ShadeCase{0, 20, 9, 0},          // dark stays blank
                      ShadeCase{1, 20, 9, 1},          // any light shows
                      ShadeCase{1, 65535, 9, 1},       // however small
                      ShadeCase{10, 20, 9, 5},         // 4.5 rounds up
                      ShadeCase{20, 20, 9, 9},         // full scale: top
                      ShadeCase{65535, 20, 9, 9},      // above full scale: top
                      ShadeCase{3, 0, 4, 4},           // full scale 0 is taken as 1
                      ShadeCase{64, 127, 4, 3},        // half a velocity range
                      ShadeCase{65535, 65535, 23, 23}  // no overflow at the extremes
                      ));

TEST(FormatRowLine, PlainLineShowsRampCellsAndNumbers) {
    const ViewStyle plain{ViewMode::plain, 20, false};
    EXPECT_EQ(formatRowLine(1, sampleRow(common::kPlayerCommand), plain),
              "     1 player |@@++.                  -| 20 20 10 10 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5");
    EXPECT_EQ(formatRowLine(123456, sampleRow(common::kBridgeCommand), plain),
              "123456 bridge |@@++.                  -| 20 20 10 10 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5");
}

// The count is padded to six characters but not cut to them, so an eight-digit count pushes the
// rest of the line to the right instead of losing digits.
TEST(FormatRowLine, PlainLineKeepsLongCountsAndSendersWhole) {
    const ViewStyle plain{ViewMode::plain, 1, false};
    EXPECT_EQ(formatRowLine(12345678, uniformRow(65535, 0), plain),
              "12345678 cmd 65535 |                        | 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
}

// Block characters have only four steps, so 1 (0.2, raised to 1) and 5 (exactly 1) look the same.
// The 18 dark columns between them take 36 spaces.
TEST(FormatRowLine, TerminalLineDrawsTwoBlockCharactersPerColumn) {
    const ViewStyle terminal{ViewMode::terminal, 20, false};
    EXPECT_EQ(formatRowLine(2, sampleRow(common::kPlayerCommand), terminal),
              "     2 player │████▒▒▒▒░░                                    ░░│");
}

// The colour is 232 plus a level of at most 23: 20 gives 255, 10 gives 11.5 raised to 12 and so
// 244, 1 gives 234 and 5 gives 238. Dark columns are plain spaces with no colour code, and the
// reset comes before the closing bar so that the bar is not tinted.
TEST(FormatRowLine, ColourTerminalLineUsesAnsiGreysAndResets) {
    const ViewStyle colour{ViewMode::terminal, 20, true};
    std::string expected = "     3 bridge │";
    expected += "\x1b[38;5;255m██\x1b[38;5;255m██";
    expected += "\x1b[38;5;244m██\x1b[38;5;244m██";
    expected += "\x1b[38;5;234m██";
    expected += std::string(18 * 2, ' ');
    expected += "\x1b[38;5;238m██";
    expected += "\x1b[0m│";
    EXPECT_EQ(formatRowLine(3, sampleRow(common::kBridgeCommand), colour), expected);
}

// Each line depends on the rows before it, so the calls must run in order; a braced list
// guarantees evaluation from left to right. The third row gets 10 * 9 / 20 = 4.5, raised to step
// 5, where the first row with the same on-times was at the top.
TEST(RowView, CountsPacketsAndScalesToTheLargestOnTimeSoFar) {
    RowView view(ViewMode::plain);
    // Alone, 10 is the largest yet and fills the ramp; after a 20 it is half.
    const std::vector<std::string> lines{view.line(uniformRow(common::kPlayerCommand, 10)),
                                         view.line(uniformRow(common::kBridgeCommand, 20)),
                                         view.line(uniformRow(common::kPlayerCommand, 10)),
                                         view.line(uniformRow(common::kPlayerCommand, 0))};
    const std::vector<std::string> expected{
        "     1 player |@@@@@@@@@@@@@@@@@@@@@@@@| 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10",
        "     2 bridge |@@@@@@@@@@@@@@@@@@@@@@@@| 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20",
        "     3 player |++++++++++++++++++++++++| 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10",
        "     4 player |                        | 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(view.count(), 4U);
}

// 300 is drawn at the top step but printed in full, so the numbers still show what was received.
// Had it become the full scale, 127 would have dropped from step 9 to step 4.
TEST(RowView, FixedFullScaleIgnoresLargerOnTimes) {
    RowView view(ViewMode::plain, 127);
    common::rowData row = uniformRow(common::kBridgeCommand, 0);
    row.onTimes[0] = 127;
    row.onTimes[1] = 64;
    row.onTimes[2] = 300;
    EXPECT_EQ(view.line(row),
              "     1 bridge |@+@                     | 127 64 300 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
}

}  // namespace
}  // namespace display_sim
