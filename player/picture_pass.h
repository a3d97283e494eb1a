// The pass over one picture: the road of every image row, top row first.
//
// For each row its 24 on-times are computed from the lit pixels and printed run
// together, the player waits for mode 0 (with progress messages), a pending
// user pattern goes out first, and the row is made, queued and sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/row_packet.h"
#include "common/bmp_reader.h"
#include "state/program_status.h"

namespace player {

// The on-times in ticks of image row `topRow` (0 = top): a lit pixel in
// column c gets onTimes[c] / 50, a dark one 0. Only the first `len` columns
// (at most 24 and at most onTimes.size()) are filled; the rest stay 0. Pure.
std::array<std::uint16_t, common::kColumns> rowOnTimes(const common::BitmapPicture& picture, int topRow,
                                                std::span<const std::uint16_t> onTimes, int len);

// Sends every row of `picture` to `port` as above; returns how many were sent.
// `source` names the file the picture was read from, as it was read; it is
// published as the pass's picture once the device has the pass's first row.
int playPicture(const common::BitmapPicture& picture, std::span<const std::uint16_t> onTimes, int len,
                const std::string& port, state::PassPicture source = {});

}  // namespace player
