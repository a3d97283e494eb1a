// The packets the image player sends for a picture, with the test's distinct
// on-times: one a row, top row first. For the end-to-end tests that follow a
// picture from the library (or the console) to the display.
#pragma once

#include <vector>

#include "display_ctl/pictures/picture.h"
#include "tests/support/player_e2e.h"

namespace player_e2e {

inline std::vector<common::RowPacketBytes> packetsOf(const display_ctl::pictures::Picture& picture) {
    const OnTimes ticks = distinctTicks();
    std::vector<common::RowPacketBytes> rows;
    for (int row = 0; row < picture.rowCount(); ++row) {
        OnTimes onTimes{};
        for (int c = 0; c < display_ctl::pictures::kColumns; ++c) {
            if (picture.isLit(row, c)) onTimes[static_cast<std::size_t>(c)] = ticks[static_cast<std::size_t>(c)];
        }
        rows.push_back(playerPacket(onTimes));
    }
    return rows;
}

}  // namespace player_e2e
