// A well-formed row packet for the simulator tests: column c carries the
// on-time first + c, so a packet shows which one it is and whether a byte went
// astray.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/row_packet.h"

namespace sim_test {

inline std::vector<std::uint8_t> packetBytes(std::uint16_t first, std::uint16_t command = common::kPlayerCommand,
                                             std::uint16_t argument = common::kPlayerArgument) {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = command;
    row.argument = argument;
    for (std::size_t c = 0; c < common::kColumns; ++c) row.onTimes[c] = static_cast<std::uint16_t>(first + c);
    const common::RowPacketBytes bytes = common::packRow(row);
    return {bytes.begin(), bytes.end()};
}

}  // namespace sim_test
