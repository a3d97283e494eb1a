/*
 * Checks the rows that buildFramedPattern makes from sixteen numbers and 24 configured on-times.
 * Each pair of numbers describes one pattern row: the low 12 bits of the first stand for columns 0
 * to 11, those of the second for columns 12 to 23, and a lit column carries its on-time divided by
 * 50. The tests pick rows by position, with pattern row r at index 7 + r behind six solid rows and
 * a blank one. They also compare the trace text that belongs to a row.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "player/framed_pattern.h"

namespace player {
namespace {

std::array<std::uint16_t, 24> uniformOnTimes(std::uint16_t micros) {
    std::array<std::uint16_t, 24> onTimes{};
    onTimes.fill(micros);
    return onTimes;
}

// Column c configured at 1000 + 50c microseconds: c + 20 ticks, so every
// column's value is told apart.
std::array<std::uint16_t, 24> distinctOnTimes() {
    std::array<std::uint16_t, 24> onTimes{};
    for (std::size_t c = 0; c < 24; ++c) onTimes[c] = static_cast<std::uint16_t>(1000 + 50 * c);
    return onTimes;
}

// Columns not listed stay 0, so an empty list gives a dark row. Each index must be below 24.
std::array<std::uint16_t, 24> litColumns(std::initializer_list<std::size_t> columns, std::uint16_t value) {
    std::array<std::uint16_t, 24> row{};
    for (const std::size_t c : columns) row[c] = value;
    return row;
}

TEST(FramedPattern, ManualPatternIsSixSolidOneBlankEightPatternRows) {
    // The first two pairs fill pattern rows 0 and 1; the other twelve numbers are 0 and leave rows
    // 2 to 7 dark.
    const PatternValues values{4095, 0, 1, 2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto onTimes = distinctOnTimes();
    const std::vector<FramedRow> pattern = buildFramedPattern(values, onTimes, ClosingBlock::none);
    // 6 + 1 + 8 = 15. It is an ASSERT because the lines below index up to 14.
    ASSERT_EQ(pattern.size(), 15U);

    std::array<std::uint16_t, 24> solid{};
    for (std::size_t c = 0; c < 24; ++c) solid[c] = static_cast<std::uint16_t>(c + 20);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        EXPECT_EQ(pattern[i].row.command, 1) << "row " << i;
        EXPECT_EQ(pattern[i].row.argument, 800) << "row " << i;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(pattern[i].row.onTimes, solid) << "solid row " << i;
        EXPECT_EQ(pattern[i].trace, "");
    }
    EXPECT_EQ(pattern[6].row.onTimes, (std::array<std::uint16_t, 24>{}));
    EXPECT_EQ(pattern[6].trace, "");

    // 4095 and 0: columns 0 to 11 lit, 12 to 23 dark.
    std::array<std::uint16_t, 24> firstRow{};
    for (std::size_t c = 0; c < 12; ++c) firstRow[c] = solid[c];
    EXPECT_EQ(pattern[7].row.onTimes, firstRow);
    // 1 and 2048: columns 0 and 23.
    std::array<std::uint16_t, 24> secondRow{};
    // Bit 0 of the first number is column 0 with 1000 / 50 = 20 ticks. Bit 11 of the second is
    // column 12 + 11 = 23 with 2150 / 50 = 43 ticks.
    secondRow[0] = 20;
    secondRow[23] = 43;
    EXPECT_EQ(pattern[8].row.onTimes, secondRow);
    for (std::size_t i = 9; i < 15; ++i) EXPECT_EQ(pattern[i].row.onTimes, (std::array<std::uint16_t, 24>{}));
}

TEST(FramedPattern, UserPatternAddsAClosingBlockOfFourSolidRows) {
    const PatternValues values{};
    const std::vector<FramedRow> pattern = buildFramedPattern(values, uniformOnTimes(1000), ClosingBlock::solid);
    ASSERT_EQ(pattern.size(), 19U);
    // The pattern rows end at index 14, so the closing block takes 15 to 18.
    for (std::size_t i = 15; i < 19; ++i) {
        EXPECT_EQ(pattern[i].row.onTimes, uniformOnTimes(20)) << "closing row " << i;
        EXPECT_EQ(pattern[i].trace, "");
    }
}

TEST(FramedPattern, PatternRowTracePrintsEveryBitThenEveryColumn) {
    PatternValues values{};
    values[0] = 0b1001;  // columns 0 and 3
    values[1] = 0x800;   // column 23
    const std::vector<FramedRow> pattern = buildFramedPattern(values, uniformOnTimes(1000), ClosingBlock::none);

    // Each half opens with its number and then has one line for each of its 12 bits: "A3 - 20
    // Writing 3" for a lit column, "BWriting 4" for a dark one. After both halves, 24 "R" lines
    // give the ticks of the finished row.
    std::string expected = "Arg 9\n";
    for (int k = 0; k < 12; ++k) {
        expected += (k == 0 || k == 3) ? "A" + std::to_string(k) + " - 20  Writing " + std::to_string(k) + "\n"
                                       : "BWriting " + std::to_string(k) + "\n";
    }
    expected += "Arg 2048\n";
    // The second half counts on by column, not by bit, so bit 11 of 2048 is printed as 23.
    for (int k = 12; k < 24; ++k) {
        expected += k == 23 ? std::string("A23 - 20  Writing 23\n") : "BWriting " + std::to_string(k) + "\n";
    }
    for (int c = 0; c < 24; ++c) expected += (c == 0 || c == 3 || c == 23) ? "R 20\n" : "R 0\n";
    EXPECT_EQ(pattern[7].trace, expected);
    // One line spelled out in full pins the format without relying on the loop that built the
    // expected text.
    EXPECT_NE(pattern[7].trace.find("A3 - 20  Writing 3\n"), std::string::npos);
}

struct HalfCase {
    std::string name;
    int first;
    int second;
    std::array<std::uint16_t, 24> lit;
};

class PatternHalves : public testing::TestWithParam<HalfCase> {};

TEST_P(PatternHalves, LightTheColumnsOfTheirBits) {
    PatternValues values{};
    // Pattern row 3 takes the numbers at 2 * 3 = 6 and 7, and stands at index 7 + 3 = 10.
    values[6] = GetParam().first;  // pattern row 3
    values[7] = GetParam().second;
    const std::vector<FramedRow> pattern = buildFramedPattern(values, uniformOnTimes(1000), ClosingBlock::none);
    EXPECT_EQ(pattern[10].row.onTimes, GetParam().lit);
}

// 4096 + 2 is bits 12 and 1, of which only bit 1 counts and lights column 1; 8192 is bit 13 and
// lights nothing. -1 has all its bits set, so the low 12 light columns 12 to 23.
INSTANTIATE_TEST_SUITE_P(
    Player, PatternHalves,
    testing::Values(HalfCase{"LeftHalf", 4095, 0, litColumns({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 20)},
                    HalfCase{"FirstAndLast", 1, 2048, litColumns({0, 23}, 20)},
                    HalfCase{"BitsAbove11Ignored", 4096 + 2, 8192, litColumns({1}, 20)},
                    HalfCase{"MinusOneLightsItsWholeHalf", 0, -1,
                             litColumns({12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, 20)},
                    HalfCase{"Dark", 0, 0, litColumns({}, 20)}),
    [](const testing::TestParamInfo<HalfCase>& param) { return param.param.name; });

TEST(FramedPattern, OnTimesAreDividedBy50WithIntegerDivision) {
    PatternValues values{};
    values[0] = 1;
    const std::vector<FramedRow> pattern = buildFramedPattern(values, uniformOnTimes(149), ClosingBlock::none);
    // 149 / 50 is cut to 2, where rounding would give 3. The solid row and the pattern row below
    // must agree on it.
    EXPECT_EQ(pattern[0].row.onTimes[0], 2);
    EXPECT_EQ(pattern[7].row.onTimes[0], 2);
    EXPECT_TRUE(pattern[7].trace.starts_with("Arg 1\nA0 - 2  Writing 0\nBWriting 1\n")) << pattern[7].trace;
}

}  // namespace
}  // namespace player
