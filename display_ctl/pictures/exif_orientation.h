// The orientation tag (0x0112) of a JPEG's EXIF block, read by a small
// bounded parser: every offset is checked against the block, nothing else in
// it is interpreted.
#pragma once

#include <cstdint>
#include <span>

namespace display_ctl::pictures {

// 1 (as stored) to 8 as EXIF numbers them; 1 for anything missing or invalid.
// `app1` is the APP1 segment's data (starting with "Exif\0\0").
int exifOrientation(std::span<const std::uint8_t> app1);

// Orientations 5 to 8 swap width and height.
inline bool orientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace display_ctl::pictures
