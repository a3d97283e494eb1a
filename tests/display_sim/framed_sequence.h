// A user pattern shown between two bitmap rows, as the display receives it:
// bitmap row, 6 solid rows, 1 blank row, 8 pattern rows, 4 solid rows, bitmap
// row (21 packets). The expected picture is drawn by hand: '#' a column at the
// configured on-time (20 ticks, 1000 us), '+' a bitmap column at 10 ticks,
// '.' dark. Shared by the drawing tests and the simulator-driven test.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/row_packet.h"

namespace display_render_test {

inline constexpr std::uint16_t kPatternTicks = 20;
inline constexpr std::uint16_t kBitmapTicks = 10;

inline const std::vector<std::string> kExpectedPicture{
    "+.+.+.+.+.+.+.+.+.+.+.+.",  // bitmap row
    "########################",  // solid x 6
    "########################",
    "########################",
    "########################",
    "########################",
    "########################",
    "........................",  // blank
    "############............",  // 4095 0
    "#......................#",  // 1 2048
    "#.#.#.#.#.#..#.#.#.#.#.#",  // 1365 2730
    "............############",  // 0 4095
    "########################",  // -1 -1: every bit of both halves
    "........................",  // 0 0
    "###..................###",  // 7 3584
    "........................",  // 4096 4096: bit 12 is ignored
    "########################",  // solid x 4
    "########################",
    "########################",
    "########################",
    "++++++++++++............",  // bitmap row
};

inline constexpr std::array<int, 16> kUserPattern{4095, 0, 1, 2048, 1365, 2730, 0, 4095, -1, -1, 0, 0, 7, 3584, 4096, 4096};

inline common::rowData playerRow() {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = common::kPlayerCommand;
    row.argument = common::kPlayerArgument;
    return row;
}

inline common::rowData solidRow() {
    common::rowData row = playerRow();
    row.onTimes.fill(kPatternTicks);
    return row;
}

// Bit b of the first number of pattern row j lights column b, bit b of the
// second lights column 12 + b; bits above 11 are ignored.
inline common::rowData patternRow(int left, int right) {
    common::rowData row = playerRow();
    const std::array<int, 2> halves{left, right};
    for (std::size_t half = 0; half < 2; ++half) {
        for (unsigned bit = 0; bit < 12; ++bit) {
            if ((static_cast<unsigned>(halves[half]) >> bit) & 1U) row.onTimes[12 * half + bit] = kPatternTicks;
        }
    }
    return row;
}

inline std::vector<common::rowData> framedUserPattern() {
    std::vector<common::rowData> rows(6, solidRow());
    rows.push_back(playerRow());
    for (std::size_t j = 0; j < 8; ++j) rows.push_back(patternRow(kUserPattern[2 * j], kUserPattern[2 * j + 1]));
    rows.insert(rows.end(), 4, solidRow());
    return rows;
}

inline common::rowData bitmapRow(std::size_t firstColumn, std::size_t step, std::size_t count) {
    common::rowData row = playerRow();
    for (std::size_t n = 0; n < count; ++n) row.onTimes[firstColumn + n * step] = kBitmapTicks;
    return row;
}

inline std::vector<common::rowData> receivedSequence() {
    std::vector<common::rowData> rows{bitmapRow(0, 2, 12)};
    const auto pattern = framedUserPattern();
    rows.insert(rows.end(), pattern.begin(), pattern.end());
    rows.push_back(bitmapRow(0, 1, 12));
    return rows;
}

inline std::uint8_t expectedGrey(char cell) {
    switch (cell) {
        case '#': return 255;
        case '+': return 128;  // 10 of 20
        default: return 0;
    }
}

inline std::string expectedPlainLine(std::size_t number, const std::string& cells, bool firstRow) {
    std::string line = std::to_string(number);
    line.insert(0, 6 - line.size(), ' ');
    line += " player |";
    for (const char cell : cells) {
        // The first row is drawn before any 20 has been seen: its 10 is the top.
        if (cell == '+') line += firstRow ? '@' : '+';
        else line += cell == '#' ? '@' : ' ';
    }
    line += '|';
    for (const char cell : cells) line += cell == '#' ? " 20" : cell == '+' ? " 10" : " 0";
    return line;
}

// One pixel row of a picture drawn at `scale` from a row of cells.
inline std::vector<std::uint8_t> expectedPixelRow(const std::string& cells, unsigned scale) {
    std::vector<std::uint8_t> pixels;
    for (const char cell : cells) pixels.insert(pixels.end(), scale, expectedGrey(cell));
    return pixels;
}

}  // namespace display_render_test
