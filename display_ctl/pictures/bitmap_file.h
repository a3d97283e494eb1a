// The bitmap file a picture is saved as, the one the image player reads as
// every bitmap: 14-byte file header, 40-byte info header, palette entry 0
// white and entry 1 black, pixel data at offset 62, rows bottom-up padded to
// 4 bytes, 24 pixels wide. Entry 0 is not all zero, so the player lights bit
// 1: a lit pixel is stored as 1, and shows black in an image viewer.
#pragma once

#include <cstdint>
#include <vector>

#include "display_ctl/pictures/picture.h"

namespace display_ctl::pictures {

inline constexpr std::size_t kBitmapPixelOffset = 62;

std::vector<std::uint8_t> bitmapFileBytes(const Picture& picture);

}  // namespace display_ctl::pictures
