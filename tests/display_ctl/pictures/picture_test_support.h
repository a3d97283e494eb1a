// Helpers of the picture tests: expected pictures as rows of text, and the
// result of a conversion as rows or as its refusal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "display_ctl/pictures/picture.h"

namespace picture_test {

// `rows` rows of 24 columns, lit ('#') inside [x0, x1) x [y0, y1).
inline std::vector<std::string> rectRows(int rows, int x0, int x1, int y0, int y1) {
    std::vector<std::string> out(static_cast<std::size_t>(rows), std::string(display_ctl::pictures::kColumns, '.'));
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) out[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
    }
    return out;
}

inline std::vector<std::string> rowsOf(const display_ctl::pictures::PictureResult& result) {
    if (const auto* refusal = std::get_if<display_ctl::pictures::Refusal>(&result)) {
        ADD_FAILURE() << "refused: " << refusal->reason;
        return {};
    }
    return display_ctl::pictures::pictureRows(std::get<display_ctl::pictures::Picture>(result));
}

inline std::string refusalOf(const display_ctl::pictures::PictureResult& result) {
    if (const auto* refusal = std::get_if<display_ctl::pictures::Refusal>(&result)) return refusal->reason;
    return "(converted, " + std::to_string(std::get<display_ctl::pictures::Picture>(result).rowCount()) + " rows)";
}

}  // namespace picture_test
