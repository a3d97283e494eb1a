// Text as a picture: FreeType in its one-bit (monochrome) mode, the glyphs
// lit, wrapped at spaces to 24 columns (a word wider than that broken between
// glyphs), a new line also at each line feed, lines top to bottom.
#pragma once

#include <string>
#include <string_view>

#include "display_ctl/pictures/picture.h"

namespace display_ctl::pictures {

inline constexpr std::string_view kDefaultFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline constexpr int kDefaultTextPixels = 16;
inline constexpr int kMinTextPixels = 4;
inline constexpr int kMaxTextPixels = 256;
inline constexpr std::size_t kMaxTextBytes = 64U * 1024U;

struct TextOptions {
    std::string fontPath{kDefaultFont};
    int pixelSize = kDefaultTextPixels;  // the font's size in pixels (kMinTextPixels..kMaxTextPixels)
};

// UTF-8 text (invalid bytes shown as U+FFFD); a Refusal for empty text, a
// size out of range, a font that cannot be loaded, or more than kMaxRows rows.
PictureResult renderText(std::string_view text, const TextOptions& options = {});

}  // namespace display_ctl::pictures
