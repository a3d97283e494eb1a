/*
 * Counts a picture's lit pixels and turns pictures and refusals into text.
 */
#include "display_ctl/pictures/picture.h"

#include <bit>
#include <numeric>

namespace display_ctl::pictures {

// No mask is needed, because setLit and appendRow keep the bits from 24 up at zero.
std::size_t Picture::litCount() const {
    return std::accumulate(rows_.begin(), rows_.end(), std::size_t{0},
                           [](std::size_t sum, std::uint32_t bits) { return sum + static_cast<std::size_t>(std::popcount(bits)); });
}

std::string refusalLine(std::string_view source, const Refusal& refusal) {
    std::string line(source);
    line += ": ";
    line += refusal.reason;
    return line;
}

std::vector<std::string> pictureRows(const Picture& picture) {
    std::vector<std::string> rows;
    rows.reserve(static_cast<std::size_t>(picture.rowCount()));
    for (int r = 0; r < picture.rowCount(); ++r) {
        // Starts all dark, so only lit columns are written: row bits 5 give "#.#" and then 21
        // dots.
        std::string line(kColumns, '.');
        for (int c = 0; c < kColumns; ++c) {
            if (picture.isLit(r, c)) line[static_cast<std::size_t>(c)] = '#';
        }
        rows.push_back(std::move(line));
    }
    return rows;
}

}  // namespace display_ctl::pictures
