// rowOnTimes: which columns of an image row get their on-time, in ticks.
#include "player/picture_pass.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace player {
namespace {

// A top-down picture from rows of '#' (lit) and '.' (dark), one bit a pixel,
// the first pixel in a byte's highest bit, as a one-bit bitmap stores it.
common::BitmapPicture pictureOf(const std::vector<std::string>& rows, int width) {
    common::BitmapPicture picture;
    picture.width = width;
    picture.rowCount = static_cast<int>(rows.size());
    picture.stride = static_cast<std::size_t>((width + 31) / 32 * 4);
    picture.bottomUp = false;
    picture.onValue = 1;
    picture.pixels.assign(picture.stride * rows.size(), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (rows[r][c] == '#') picture.pixels[r * picture.stride + c / 8] |= static_cast<std::uint8_t>(0x80U >> (c % 8));
        }
    }
    return picture;
}

// Every column's on-time 1000 us plus 50 us a column: ticks 20 + c.
std::array<std::uint16_t, common::kColumns> rampOnTimes() {
    std::array<std::uint16_t, common::kColumns> micros{};
    for (std::size_t c = 0; c < micros.size(); ++c) micros[c] = static_cast<std::uint16_t>(1000 + 50 * c);
    return micros;
}

// The ticks as the trace line shows them, "-" for 0, so a case reads as a row.
std::string shown(const std::array<std::uint16_t, common::kColumns>& ticks) {
    std::string text;
    for (const std::uint16_t tick : ticks) text += tick == 0 ? "-" : std::to_string(tick - 20 < 10 ? tick - 20 : 9);
    return text;
}

TEST(RowOnTimes, LitColumnsGetTheirOnTimeInTicksDarkOnesZero) {
    const common::BitmapPicture picture = pictureOf({"#.......................",
                                             "########################",
                                             "..#...#...............##"},
                                            24);
    const auto onTimes = rampOnTimes();
    struct Case {
        int row;
        int len;
        std::string ticks;  // column c lit: min(c, 9), dark: '-'
    };
    const Case cases[] = {
        {0, 24, "0-----------------------"},
        {1, 24, "012345678999999999999999"},
        {2, 24, "--2---6---------------99"},
        // Only the first `len` columns are filled.
        {1, 3, "012---------------------"},
        {2, 0, "------------------------"},
        {2, -5, "------------------------"},
        // Beyond 24 columns nothing more is asked.
        {1, 40, "012345678999999999999999"},
        // Rows outside the picture are dark.
        {3, 24, "------------------------"},
        {-1, 24, "------------------------"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(rowOnTimes(picture, c.row, onTimes, c.len)), c.ticks) << "row " << c.row << " len " << c.len;
    }
}

TEST(RowOnTimes, ExactTicksAreTheMicrosecondsOverFifty) {
    const common::BitmapPicture picture = pictureOf({"########################"}, 24);
    std::array<std::uint16_t, common::kColumns> micros{};
    micros[0] = 49;     // under one tick: 0
    micros[1] = 50;     // one tick
    micros[2] = 99;     // rounded down
    micros[3] = 65535;  // the largest on-time
    const auto ticks = rowOnTimes(picture, 0, micros, 4);
    EXPECT_EQ(ticks[0], 0);
    EXPECT_EQ(ticks[1], 1);
    EXPECT_EQ(ticks[2], 1);
    EXPECT_EQ(ticks[3], 1310);
}

TEST(RowOnTimes, ColumnsBeyondThePicturesWidthAndShortOnTimesStayDark) {
    const auto onTimes = rampOnTimes();
    // A picture 4 pixels wide whose stored bytes are all lit: columns 4 on
    // are outside it whatever the padding holds.
    common::BitmapPicture narrow = pictureOf({"########################"}, 4);
    EXPECT_EQ(shown(rowOnTimes(narrow, 0, onTimes, 24)), "0123--------------------");
    // Fewer on-times than `len`: only those are filled.
    const common::BitmapPicture wide = pictureOf({"########################"}, 24);
    EXPECT_EQ(shown(rowOnTimes(wide, 0, std::span(onTimes).first(5), 24)), "01234-------------------");
}

}  // namespace
}  // namespace player
