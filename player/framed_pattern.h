// The framed pattern: a short test picture between solid bars.
//
// From sixteen integers p[0..15] and the configured on-times t[0..23]
// (microseconds) it makes: 6 solid rows (every column at t[c] / 50), 1 blank
// row, and 8 pattern rows in which bit b (0..11) of p[2j] lights column b and
// bit b of p[2j + 1] lights column 12 + b of pattern row j; higher bits are
// ignored. A user pattern adds a closing block of 4 solid rows. Every row
// carries command 1 and argument 800.
//
// Building is pure: buildFramedPattern() returns each row with the trace text
// printed just before it is queued ("Arg %d", "A<k> - <t>  Writing <k>" or
// "BWriting <k>", and the 24 "R <t>" lines for a pattern row; nothing for a
// solid or blank row). sendFramedPattern() prints, waits and sends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/row_packet.h"

namespace player {

inline constexpr std::size_t kPatternValues = 16;
inline constexpr int kSolidRowsBefore = 6;
inline constexpr int kPatternRows = 8;
inline constexpr int kSolidRowsAfter = 4;

using PatternValues = std::array<int, kPatternValues>;

enum class ClosingBlock { none, solid };

struct FramedRow {
    std::string trace;  // printed on standard output before the row is queued
    common::rowData row;        // made by makeRow(); addRow() queues it as it is
};

// 15 rows, or 19 with the closing solid block. `onTimes` holds at least 24
// entries, column 0 first.
std::vector<FramedRow> buildFramedPattern(const PatternValues& values, std::span<const std::uint16_t> onTimes,
                                          ClosingBlock closing);

// Prints each row's trace, calls beforeEachRow() (the user pattern waits for
// mode 0 there), then addRow() and sendData() on `port`, then delivered(i)
// with the row's index once the device has it.
void sendFramedPattern(const std::vector<FramedRow>& pattern, const std::string& port,
                       const std::function<void()>& beforeEachRow = {},
                       const std::function<void(int)>& delivered = {});

}  // namespace player
