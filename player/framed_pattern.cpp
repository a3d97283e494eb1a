/*
 * Turns sixteen integers into a list of finished rows and sends such a list row by row.
 * buildFramedPattern() touches no device: it strings together solid rows, a blank one and the rows
 * that patternRow() decodes from the integers, with the trace text kept beside its row.
 * sendFramedPattern() then prints, waits, queues and sends, in that order for each row. The
 * on-times are indexed without a check, so callers must pass at least 24.
 */
#include "player/framed_pattern.h"

#include <cstdio>
#include <sstream>

#include "player/display_link.h"
#include "platform/console_output.h"

namespace player {

namespace {

// Two halves of 12 bits make the 24 columns; k in patternRow() runs on through both, so twice this
// value must not exceed kColumns.
constexpr int kBitsPerHalf = 12;

using OnTimeTicks = std::array<std::uint16_t, common::kColumns>;

common::rowData solidRow(std::span<const std::uint16_t> onTimes) {
    OnTimeTicks ticks{};
    for (std::size_t c = 0; c < common::kColumns; ++c) ticks[c] = common::ticksFromMicros(onTimes[c]);
    return common::makeRow(common::kPlayerHeader, ticks);
}

void appendSolidRows(std::vector<FramedRow>& pattern, std::span<const std::uint16_t> onTimes, int count) {
    for (int i = 0; i < count; ++i) pattern.push_back({{}, solidRow(onTimes)});
}

// Pattern row j: the two halves come from values[2j] and values[2j + 1].
FramedRow patternRow(const PatternValues& values, int j, std::span<const std::uint16_t> onTimes) {
    OnTimeTicks ticks{};
    std::ostringstream trace;
    std::size_t k = 0;
    for (int half = 0; half < 2; ++half) {
        // For j = 1 this reads values[2], then values[3]: values[2] = 5 (bits 0 and 2) lights
        // columns 0 and 2, and values[3] = 1 lights column 12.
        const int value = values[static_cast<std::size_t>(2 * j + half)];
        trace << "Arg " << value << '\n';
        for (int bit = 0; bit < kBitsPerHalf; ++bit, ++k) {
            if ((value & (1 << bit)) != 0) {
                ticks[k] = common::ticksFromMicros(onTimes[k]);
                trace << 'A' << k << " - " << ticks[k] << "  " << "Writing " << k << '\n';
            } else {
                trace << 'B' << "Writing " << k << '\n';
            }
        }
    }
    // Dark columns still hold the zero from the initialisation and show as "R 0".
    for (const std::uint16_t onTime : ticks) trace << "R " << onTime << '\n';
    return {trace.str(), common::makeRow(common::kPlayerHeader, ticks)};
}

}  // namespace

std::vector<FramedRow> buildFramedPattern(const PatternValues& values, std::span<const std::uint16_t> onTimes,
                                          ClosingBlock closing) {
    std::vector<FramedRow> pattern;
    appendSolidRows(pattern, onTimes, kSolidRowsBefore);
    pattern.push_back({{}, common::makeRow(common::kPlayerHeader, {})});
    for (int j = 0; j < kPatternRows; ++j) pattern.push_back(patternRow(values, j, onTimes));
    if (closing == ClosingBlock::solid) appendSolidRows(pattern, onTimes, kSolidRowsAfter);
    return pattern;
}

void sendFramedPattern(const std::vector<FramedRow>& pattern, const std::string& port,
                       const std::function<void()>& beforeEachRow, const std::function<void(int)>& delivered) {
    int index = 0;
    for (const FramedRow& framed : pattern) {
        platform::writeOutput(framed.trace);
        if (beforeEachRow) beforeEachRow();
        // One row is queued at a time, so while beforeEachRow() waits no later row of the pattern
        // is in the queue.
        addRow(framed.row);
        sendData(port);
        if (delivered) delivered(index);
        ++index;
    }
}

}  // namespace player
