// A read picture as text, for comparing whole pictures in the bitmap tests.
#pragma once

#include <string>
#include <vector>

#include "common/bmp_reader.h"

// The lit pixels as rows of '#' and '.', top row first: failures then show the
// whole picture at once.
inline std::vector<std::string> litRows(const common::BitmapPicture& picture, int columns = 24) {
    std::vector<std::string> rows;
    for (int r = 0; r < picture.rowCount; ++r) {
        std::string line;
        for (int c = 0; c < columns; ++c) line += picture.isLit(r, c) ? '#' : '.';
        rows.push_back(line);
    }
    return rows;
}
