/*
 * Sends one picture to the display from the top row down and reports progress to the shared
 * program activity. playPicture() computes and prints a row's ticks, waits until the mode allows
 * sending, lets a pending user pattern go first, and then queues and sends the row. rowOnTimes()
 * and the printed trace both take their width from filledColumns(), so they cover the same
 * columns.
 */
#include "player/picture_pass.h"

#include <algorithm>

#include "common/program_activity.h"
#include "platform/console_output.h"
#include "player/display_link.h"
#include "player/mode.h"
#include "player/user_pattern.h"

namespace player {

namespace {

// A row packet has room for 24 columns whatever width the caller names.
std::size_t filledColumns(std::span<const std::uint16_t> onTimes, int len) {
    // The smallest limit wins: len = 30 with 24 on-times gives 24. A negative len ends as 0
    // through the max below; the cast alone would make it a huge count.
    const int columns = std::min({len, static_cast<int>(common::kColumns), static_cast<int>(onTimes.size())});
    return static_cast<std::size_t>(std::max(columns, 0));
}

void printRowTrace(const std::array<std::uint16_t, common::kColumns>& ticks, std::size_t columns) {
    std::string line;
    // No separator is added: ticks 20, 0, 20 print as 20020.
    for (std::size_t c = 0; c < columns; ++c) line += std::to_string(ticks[c]);
    line += '\n';
    platform::writeOutput(line);
}

}  // namespace

std::array<std::uint16_t, common::kColumns> rowOnTimes(const common::BitmapPicture& picture, int topRow,
                                                std::span<const std::uint16_t> onTimes, int len) {
    std::array<std::uint16_t, common::kColumns> ticks{};
    const std::size_t columns = filledColumns(onTimes, len);
    for (std::size_t c = 0; c < columns; ++c) {
        const int column = static_cast<int>(c);
        // The width test comes first, so isLit() is not asked about a column beyond a narrower
        // picture; such columns stay dark.
        const bool lit = column < picture.width && picture.isLit(topRow, column);
        ticks[c] = lit ? common::ticksFromMicros(onTimes[c]) : 0;
    }
    return ticks;
}

int playPicture(const common::BitmapPicture& picture, std::span<const std::uint16_t> onTimes, int len,
                const std::string& port, state::PassPicture source) {
    int sent = 0;
    // Must be set before the next line moves `source` away.
    source.rows = picture.rowCount;
    common::programActivity().passBegins(std::move(source));
    for (int r = 0; r < picture.rowCount; ++r) {
        // A row's lines leave together, in one write, unless the row waits.
        const platform::OutputBatch rowLines;
        const std::array<std::uint16_t, common::kColumns> ticks = rowOnTimes(picture, r, onTimes, len);
        printRowTrace(ticks, filledColumns(onTimes, len));
        waitForModeZeroWithProgress();
        processUserPattern(onTimes, port);
        // Queued only after the user pattern: sendData() sends the whole queue, so a row added
        // earlier would go out ahead of the pattern.
        addRow(common::makeRow(common::kPlayerHeader, ticks));
        sendData(port);
        common::programActivity().pictureRowDelivered(r);
        ++sent;
    }
    return sent;
}

}  // namespace player
