/*
 * Formats row packets as text lines. RowView::line() updates the packet count and the largest
 * on-time, then calls formatRowLine(), which writes the header and picks one of three cell
 * writers. Each writer asks shadeLevel() for a level up to the top of its own ramp. RowView alone
 * holds state; the functions it calls depend just on their arguments.
 */
#include "display_sim/row_view.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace display_sim {
namespace {

constexpr std::string_view kPlainRamp = " .:-=+*#%@";
// UTF-8 glyphs of the terminal ramp; each cell is drawn twice.
constexpr std::array<std::string_view, 5> kBlockRamp{" ", "\u2591", "\u2592", "\u2593", "\u2588"};
constexpr std::string_view kTerminalBar = "\u2502";
constexpr std::string_view kFullBlock = "\u2588";
// ANSI 256-colour palette: 232 (near black) to 255 (near white) are greys.
constexpr unsigned kFirstGrey = 232;
constexpr unsigned kGreySteps = 23;  // levels 1..23 -> colours 233..255

// The width is a minimum: longer text is kept whole and pushes the rest of the line to the right.
// Length is counted in bytes, which equals columns for the ASCII text passed here.
void appendPadded(std::string& out, std::string_view text, std::size_t width, bool alignRight) {
    const std::size_t padding = text.size() < width ? width - text.size() : 0;
    if (alignRight) out.append(padding, ' ');
    out += text;
    if (!alignRight) out.append(padding, ' ');
}

std::string lineHeader(std::uint64_t count, std::uint16_t command) {
    std::string header;
    appendPadded(header, std::to_string(count), 6, true);
    header += ' ';
    appendPadded(header, senderName(command), 6, false);
    header += ' ';
    return header;
}

void appendPlainCells(std::string& out, const common::rowData& row, std::uint16_t fullScale) {
    // Ten characters give levels 0 to 9. On-time 10 at full scale 20 gives (90 + 19) / 20 = 5,
    // which is '+'.
    const auto top = static_cast<unsigned>(kPlainRamp.size() - 1);
    out += '|';
    for (const auto onTime : row.onTimes) out += kPlainRamp[shadeLevel(onTime, fullScale, top)];
    out += '|';
    for (const auto onTime : row.onTimes) {
        out += ' ';
        out += std::to_string(onTime);
    }
}

void appendBlockCells(std::string& out, const common::rowData& row, std::uint16_t fullScale) {
    // Counts glyphs, not bytes: the shaded ones take several bytes each in UTF-8, so they are kept
    // as separate strings. On-time 1 at full scale 20 gives (4 + 19) / 20 = 1, the faintest shade.
    const auto top = static_cast<unsigned>(kBlockRamp.size() - 1);
    out += kTerminalBar;
    for (const auto onTime : row.onTimes) {
        const auto glyph = kBlockRamp[shadeLevel(onTime, fullScale, top)];
        out += glyph;
        out += glyph;
    }
    out += kTerminalBar;
}

void appendColourCells(std::string& out, const common::rowData& row, std::uint16_t fullScale) {
    out += kTerminalBar;
    for (const auto onTime : row.onTimes) {
        const unsigned level = shadeLevel(onTime, fullScale, kGreySteps);
        // Dark cells are plain spaces that show the terminal's own background; kFirstGrey + 0
        // would paint a near-black block instead.
        if (level == 0) {
            out += "  ";
            continue;
        }
        out += "\x1b[38;5;" + std::to_string(kFirstGrey + level) + "m";
        out += kFullBlock;
        out += kFullBlock;
    }
    // Reset before the bar so the colour never leaks into later output.
    out += "\x1b[0m";
    out += kTerminalBar;
}

}  // namespace

std::string senderName(std::uint16_t command) {
    switch (command) {
        case common::kPlayerCommand: return "player";
        case common::kBridgeCommand: return "bridge";
        default: return "cmd " + std::to_string(command);
    }
}

// The cell writers use the result as an index or a colour offset, so it must not exceed top;
// clipping the on-time to the scale ensures that. Taking a full scale of 0 as 1 avoids a division
// by zero, and the 64-bit arithmetic keeps the product from overflowing.
unsigned shadeLevel(std::uint16_t onTime, std::uint16_t fullScale, unsigned top) {
    if (onTime == 0) return 0;
    const std::uint64_t scale = std::max<std::uint16_t>(fullScale, 1);
    const std::uint64_t clipped = std::min<std::uint64_t>(onTime, scale);
    // Rounding up keeps every lit column visible, however small its on-time.
    return static_cast<unsigned>((clipped * top + scale - 1) / scale);
}

std::string formatRowLine(std::uint64_t count, const common::rowData& row, const ViewStyle& style) {
    std::string line = lineHeader(count, row.command);
    // Plain mode is tested first, so the colour setting has no effect there.
    if (style.mode == ViewMode::plain) {
        appendPlainCells(line, row, style.fullScale);
    } else if (style.colour) {
        appendColourCells(line, row, style.fullScale);
    } else {
        appendBlockCells(line, row, style.fullScale);
    }
    return line;
}

RowView::RowView(ViewMode mode, std::uint16_t fixedFullScale, bool colour)
    : mode_(mode), fixedFullScale_(fixedFullScale), colour_(colour) {}

std::string RowView::line(const common::rowData& row) {
    // Updated before the scale is chosen, so the current packet cannot exceed the automatic scale.
    // The value never falls: after an on-time of 127, a 20 that used to fill the ramp is drawn
    // fainter, while lines already returned keep their shading.
    largestSeen_ = std::max(largestSeen_, *std::max_element(row.onTimes.begin(), row.onTimes.end()));
    ++count_;
    const std::uint16_t fullScale = fixedFullScale_ != 0 ? fixedFullScale_ : largestSeen_;
    return formatRowLine(count_, row, ViewStyle{mode_, fullScale, colour_});
}

}  // namespace display_sim
