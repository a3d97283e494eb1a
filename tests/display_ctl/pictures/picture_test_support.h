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
    std::vector<std::string> out(static_cast<std::size_t>(rows), std::string(pictures::kColumns, '.'));
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) out[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
    }
    return out;
}

inline std::vector<std::string> rowsOf(const pictures::PictureResult& result) {
    if (const auto* refusal = std::get_if<pictures::Refusal>(&result)) {
        ADD_FAILURE() << "refused: " << refusal->reason;
        return {};
    }
    return pictures::pictureRows(std::get<pictures::Picture>(result));
}

inline std::string refusalOf(const pictures::PictureResult& result) {
    if (const auto* refusal = std::get_if<pictures::Refusal>(&result)) return refusal->reason;
    return "(converted, " + std::to_string(std::get<pictures::Picture>(result).rowCount()) + " rows)";
}

}  // namespace picture_test
