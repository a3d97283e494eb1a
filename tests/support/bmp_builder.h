// Builds Windows bitmap files in memory for tests, header-only.
//
// How it works: a BmpSpec describes the picture (which pixels are dark in the
// picture, that is which ones the display lights) and every header field a test
// may want to bend. buildBmp() lays the file out the way common tools do:
//
//   14-byte file header | info header (40, 108 or 124 bytes) | palette (2 x 4 bytes) | gap | pixel rows
//
// With the defaults (40-byte info header, no gap) the palette starts at byte 54
// and the pixels at byte 62: the classic layout. Pixel rows are stored bottom-up
// for a positive height and top-down for a negative one, each row padded to a
// multiple of 4 bytes. Every header field can be overridden afterwards (image
// size, depth, signature, pixel offset), and the finished file can be cut short.
//
// Palette order: whiteFirst stores {white, black}, so a dark pixel is bit 1;
// blackFirst stores {black, white}, so a dark pixel is bit 0. Either way the
// dark pixels of `picture` are the ones a correct reader lights.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace bmptest {

enum class PaletteOrder { whiteFirst, blackFirst };

struct BmpSpec {
    std::int32_t width = 24;
    std::int32_t height = 8;  // negative: top-down rows
    // Top picture row first; '#' (or any character but '.' and ' ') is a dark
    // pixel. Rows or columns not given are white.
    std::vector<std::string> picture;
    PaletteOrder palette = PaletteOrder::whiteFirst;
    std::uint16_t bitsPerPixel = 1;
    std::uint32_t infoSize = 40;        // 40, 108 or 124 lay out a full header of that size
    std::uint32_t gapBeforePixels = 0;  // bytes between the palette and the pixel rows
    std::array<char, 2> signature{'B', 'M'};
    std::optional<std::uint32_t> imageSize;    // default: stride * |height|
    std::optional<std::uint32_t> pixelOffset;  // default: where the pixels really are
    // Header fields that lie about the pixel rows laid out from width/height
    // (a huge or negative size over a small file).
    std::optional<std::int32_t> widthField;
    std::optional<std::int32_t> heightField;
    std::optional<std::size_t> truncateTo;     // cut the finished file to this many bytes
};

// Bytes in one stored pixel row: width * depth bits rounded up to 4 bytes.
inline std::size_t bmpStride(std::int32_t width, std::uint16_t bitsPerPixel) {
    const auto bitsPerRow = static_cast<std::uint64_t>(std::max(width, 0)) * bitsPerPixel;
    return static_cast<std::size_t>((bitsPerRow + 31) / 32 * 4);
}

inline std::size_t bmpAbsHeight(std::int32_t height) {
    return static_cast<std::size_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
}

inline bool isDarkAt(const BmpSpec& shape, std::size_t pictureRow, std::size_t column) {
    if (pictureRow >= shape.picture.size()) return false;
    const std::string& line = shape.picture[pictureRow];
    if (column >= line.size()) return false;
    return line[column] != '.' && line[column] != ' ';
}

namespace detail {

inline void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace detail

inline std::vector<std::uint8_t> buildBmp(const BmpSpec& shape) {
    constexpr std::size_t kFileHeader = 14;
    constexpr std::size_t kPaletteBytes = 8;
    const std::size_t paletteAt = kFileHeader + shape.infoSize;
    const std::size_t pixelsAt = paletteAt + kPaletteBytes + shape.gapBeforePixels;
    const std::size_t stride = bmpStride(shape.width, shape.bitsPerPixel);
    const std::size_t rowCount = bmpAbsHeight(shape.height);
    const std::size_t pixelBytes = stride * rowCount;

    std::vector<std::uint8_t> out(pixelsAt + pixelBytes, 0);
    out[0] = static_cast<std::uint8_t>(shape.signature[0]);
    out[1] = static_cast<std::uint8_t>(shape.signature[1]);
    detail::putU32(out, 2, static_cast<std::uint32_t>(out.size()));
    detail::putU32(out, 10, shape.pixelOffset.value_or(static_cast<std::uint32_t>(pixelsAt)));
    detail::putU32(out, 14, shape.infoSize);
    detail::putU32(out, 18, static_cast<std::uint32_t>(shape.widthField.value_or(shape.width)));
    detail::putU32(out, 22, static_cast<std::uint32_t>(shape.heightField.value_or(shape.height)));
    detail::putU16(out, 26, 1);  // planes
    detail::putU16(out, 28, shape.bitsPerPixel);
    detail::putU32(out, 30, 0);  // no compression
    detail::putU32(out, 34, shape.imageSize.value_or(static_cast<std::uint32_t>(pixelBytes)));
    detail::putU32(out, 38, 2835);  // 72 dpi
    detail::putU32(out, 42, 2835);
    detail::putU32(out, 46, 2);  // colours used
    detail::putU32(out, 50, 2);  // colours important
    if (shape.infoSize >= 108) {
        // Version 4/5 headers as image tools write them: channel masks, then
        // the colour space "sRGB". None of it is white or black.
        detail::putU32(out, 54, 0x00FF0000);
        detail::putU32(out, 58, 0x0000FF00);
        detail::putU32(out, 62, 0x000000FF);
        detail::putU32(out, 66, 0xFF000000);
        detail::putU32(out, 70, 0x73524742);
    }
    if (shape.infoSize >= 124) detail::putU32(out, 122, 4);  // rendering intent: graphics

    const std::array<std::uint8_t, 4> white{0xFF, 0xFF, 0xFF, 0x00};
    const std::array<std::uint8_t, 4> black{0x00, 0x00, 0x00, 0x00};
    const bool whiteFirst = shape.palette == PaletteOrder::whiteFirst;
    std::copy(whiteFirst ? white.begin() : black.begin(), whiteFirst ? white.end() : black.end(),
              out.begin() + static_cast<std::ptrdiff_t>(paletteAt));
    std::copy(whiteFirst ? black.begin() : white.begin(), whiteFirst ? black.end() : white.end(),
              out.begin() + static_cast<std::ptrdiff_t>(paletteAt + 4));

    if (shape.bitsPerPixel == 1) {
        const bool topDown = shape.height < 0;
        const std::uint8_t darkBit = whiteFirst ? 1 : 0;
        for (std::size_t pictureRow = 0; pictureRow < rowCount; ++pictureRow) {
            const std::size_t storedRow = topDown ? pictureRow : rowCount - 1 - pictureRow;
            const std::size_t rowAt = pixelsAt + storedRow * stride;
            for (std::size_t column = 0; column < static_cast<std::size_t>(std::max(shape.width, 0)); ++column) {
                const std::uint8_t bit = isDarkAt(shape, pictureRow, column) ? darkBit : 1 - darkBit;
                if (bit != 0) out[rowAt + column / 8] |= static_cast<std::uint8_t>(0x80U >> (column % 8));
            }
        }
    }
    if (shape.truncateTo && *shape.truncateTo < out.size()) out.resize(*shape.truncateTo);
    return out;
}

inline void writeBmpFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeBmpFile(const std::filesystem::path& path, const BmpSpec& shape) {
    writeBmpFile(path, buildBmp(shape));
}

}  // namespace bmptest
