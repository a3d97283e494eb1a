/*
 * Feeds literal texts to readUserPattern through a string stream and compares all the values it
 * returns, with one generated test per table row; the rows cover full, short, overlong, negative
 * and unreadable input.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "player/user_pattern.h"

namespace player {
namespace {

// The name becomes the suffix of the generated test's name, so GoogleTest needs it to be unique in
// the table and free of blanks and punctuation.
struct ReaderCase {
    std::string name;
    std::string text;
    PatternValues values;
};

class UserPatternText : public testing::TestWithParam<ReaderCase> {};

TEST_P(UserPatternText, YieldsSixteenIntegers) {
    std::istringstream text(GetParam().text);
    EXPECT_EQ(readUserPattern(text), GetParam().values);
}

// Reading stops for good at the first token that is no int: "1 2 x 4 5" gives 1 and then fifteen
// times 2, so the 4 and 5 after the x never count.
INSTANTIATE_TEST_SUITE_P(
    Player, UserPatternText,
    testing::Values(
        ReaderCase{"Sixteen", "4095 4095\n0 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 0\n",
                   {4095, 4095, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        ReaderCase{"AllDifferent", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        ReaderCase{"TextAfterTheSixteenthIgnored", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 garbage",
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        // Fewer than sixteen: the missing ones repeat the last integer read.
        ReaderCase{"Fewer", "5 6 7\n", {5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
        ReaderCase{"GarbageInTheMiddle", "1 2 x 4 5", {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
        ReaderCase{"NothingReadable", "hello", {}},
        ReaderCase{"Empty", "", {}},
        ReaderCase{"Negative", "-1 0 0 -1", {-1, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        ReaderCase{"OutOfRangeRepeatsTheLast", "3 99999999999", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}}),
    [](const testing::TestParamInfo<ReaderCase>& param) { return param.param.name; });

}  // namespace
}  // namespace player
