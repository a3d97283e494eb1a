// The simulator's live view: one text line per received row packet.
//
// How it works: every packet becomes one line that shows the running count of
// packets, the sender (by the packet's command: 1 is the image player, 2 the
// MIDI bridge) and the 24 columns as cells shaded by their on-times, column 0
// on the left. A column with on-time 0 is always blank; any other on-time
// shows at least the faintest shade, so a lit column never looks dark.
//
// Shading is relative to a full scale: shade level = ceil(onTime * top / fullScale),
// capped at the top level (on-times above the full scale are drawn at the top).
// RowView picks the full scale: a fixed one when configured, otherwise the
// largest on-time seen so far including the current packet (at least 1), so
// the image player's ticks (about 20) and the bridge's velocities (up to 127)
// both fill the ramp.
//
// Two styles:
// - terminal: cells of two characters each (a terminal cell is about twice as
//   tall as wide, so a cell looks square) from the ramp " ░▒▓█" (UTF-8), between
//   "│" bars; optionally drawn as "██" in one of the 24 ANSI grey levels instead.
//   Lines scroll, as the display builds up its picture; the caller writes each
//   line, with its line end, in one write so the view never tears.
// - plain: for pipes and files, pure ASCII: one character per cell from the
//   ramp " .:-=+*#%@" between '|' bars, followed by the 24 on-times as numbers.
//
// Plain line: "%6u %-6s |<24 cells>| n0 n1 ... n23", for example
//   "     3 player |@@@@  ...| 20 20 20 20 0 0 ..."
// Terminal line: "%6u %-6s │<48 characters>│". Lines carry no line end.
#pragma once

#include <cstdint>
#include <string>

#include "common/row_packet.h"

namespace display_sim {

enum class ViewMode { terminal, plain };

struct ViewStyle {
    ViewMode mode = ViewMode::plain;
    // On-time drawn at the top shade; 0 is taken as 1.
    std::uint16_t fullScale = 1;
    // Terminal only: ANSI 256-colour greys instead of the block ramp.
    bool colour = false;
};

// "player" for command 1, "bridge" for command 2, "cmd N" for any other.
[[nodiscard]] std::string senderName(std::uint16_t command);

// Shade level 0..top of one on-time: 0 only for on-time 0, top at or above
// fullScale (0 is taken as 1).
[[nodiscard]] unsigned shadeLevel(std::uint16_t onTime, std::uint16_t fullScale, unsigned top);

// The whole line for packet number `count`, without a line end.
[[nodiscard]] std::string formatRowLine(std::uint64_t count, const common::rowData& row, const ViewStyle& style);

// Numbers the packets and keeps the automatic full scale.
class RowView {
public:
    // fixedFullScale 0: the largest on-time seen so far (at least 1).
    explicit RowView(ViewMode mode, std::uint16_t fixedFullScale = 0, bool colour = false);

    // The line for the next packet (the first is number 1), without a line end.
    [[nodiscard]] std::string line(const common::rowData& row);

    [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

private:
    ViewMode mode_;
    std::uint16_t fixedFullScale_;
    bool colour_;
    std::uint16_t largestSeen_ = 1;
    std::uint64_t count_ = 0;
};

}  // namespace display_sim
