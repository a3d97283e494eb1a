// Reading one-bit-per-pixel Windows bitmaps from bytes in memory: no files, no
// output, so every path is testable and fuzzable.
//
// The headers are taken from file bytes 0..57 exactly as they lie (the 14-byte
// file header, the info header's size field, the rest of a 40-byte info header
// and the first palette entry). The checks look only at the signature, the
// width and the depth, in that order.
//
// The pixels are found the way the file itself says: pixel data at the file
// header's offset, the palette right after the info header (40, 108 or 124
// bytes), an image size of 0 computed from width and height, any width from 1
// up, bottom-up (positive height) or top-down (negative height) row order.
// Pixel bytes missing from a file shorter than its headers declare read as
// dark pixels; nothing is ever read outside the given bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "player/faults.h"

inline constexpr std::size_t kBmpHeaderBytes = 58;

struct bmpFileHeader {  // file bytes 0..17
    std::array<char, 2> signature{};
    std::uint32_t fileSize = 0;
    std::uint16_t reserved1 = 0;
    std::uint16_t reserved2 = 0;
    std::uint32_t pixelOffset = 0;
    std::uint32_t infoSize = 0;  // the info header's own size field
};

struct bmpInfoHeader {  // file bytes 18..57
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t planes = 0;
    std::uint16_t bitsPerPixel = 0;
    std::uint32_t compression = 0;
    std::uint32_t imageSize = 0;
    std::int32_t xPixelsPerMeter = 0;
    std::int32_t yPixelsPerMeter = 0;
    std::uint32_t colorsUsed = 0;
    std::uint32_t colorsImportant = 0;
    std::array<std::uint8_t, 4> firstPaletteEntry{};  // file bytes 54..57
};

struct BmpHeaders {
    bmpFileHeader fileHeader;
    bmpInfoHeader infoHeader;
};

// nullopt when the file is shorter than the 58 header bytes.
std::optional<BmpHeaders> readBmpHeaders(std::span<const std::uint8_t> file);

// PlayerFault::none, or the first of: bitmapNotBmp, bitmapTooWide (width > len,
// signed), bitmapWrongDepth (bitsPerPixel != bpp).
PlayerFault checkBmp(const bmpFileHeader& fileHeader, const bmpInfoHeader& infoHeader, int len, int bpp);

// The picture as it is to be shown: rowCount rows, top row first, each row
// `width` entries of 1 (lit) or 0. A pixel is lit when its bit equals the
// "on" value: 1 if any byte of palette entry 0 is non-zero, else 0.
struct BitmapPicture {
    int width = 0;
    int rowCount = 0;
    std::vector<std::uint8_t> lit;  // rowCount * max(width, 0) entries

    [[nodiscard]] bool isLit(int topRow, int column) const;
};

// Unpacks a checked bitmap (checkBmp returned none for it).
BitmapPicture unpackBitmap(std::span<const std::uint8_t> file, const BmpHeaders& headers);
