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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/player_faults.h"

namespace common {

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

// The most header bytes a bitmap has before its palette's first entry ends:
// the file header, the largest info header (124 bytes) and one palette entry.
inline constexpr std::size_t kBmpHeadBytes = 14 + 124 + 4;
// The most bytes of pixel rows a bitmap may declare.
inline constexpr std::uint64_t kBmpRowBytesBound = 64ULL * 1024 * 1024;

// What of a bitmap file is ever looked at: its first `length` bytes (the
// headers, the palette's first entry and the pixel rows up to the end its
// headers declare). rowBytes is the part of that which is pixel rows.
struct BmpExtent {
    std::uint64_t length = 0;
    std::uint64_t rowBytes = 0;
};
BmpExtent bmpExtent(const BmpHeaders& headers);

// nullopt when the file is shorter than the 58 header bytes.
std::optional<BmpHeaders> readBmpHeaders(std::span<const std::uint8_t> file);

// PlayerFault::none, or the first of: bitmapNotBmp, bitmapTooWide (width > len,
// signed), bitmapWrongDepth (bitsPerPixel != bpp).
PlayerFault checkBmp(const bmpFileHeader& fileHeader, const bmpInfoHeader& infoHeader, int len, int bpp);

// The picture as it is to be shown: rowCount rows, top row first, `width`
// columns each. A pixel is lit when its bit equals the "on" value: 1 if any
// byte of palette entry 0 is non-zero, else 0. So with the usual black-and-white
// palettes, in either order, the dark pixels of the picture are lit.
//
// The picture keeps the pixel bytes as the file stores them (only those the
// file really holds, never more than its rows need), so its memory is bounded
// by the file's size whatever the header declares. Ask isLit(); the storage
// members are there for it.
struct BitmapPicture {
    int width = 0;     // the header's width; 0 when that is 0 or below (rows all dark)
    int rowCount = 0;  // |height|, at most INT32_MAX; 0 for a height of 0

    // True when the pixel in row `topRow` (0 = top of the picture) and column
    // `column` is lit. False outside the picture and for pixels whose bytes
    // are missing from the file (a file shorter than its header declares).
    [[nodiscard]] bool isLit(int topRow, int column) const;

    std::vector<std::uint8_t> pixels;  // stored rows, as in the file, possibly cut short
    std::size_t stride = 0;            // bytes per stored row: width bits rounded up to 4 bytes
    bool bottomUp = true;              // positive height: the last stored row is the top row
    std::uint8_t onValue = 0;          // the bit value of a lit pixel
};

// Unpacks a bitmap's one-bit pixels, normally one that checkBmp accepted; any
// headers are safe (nothing is read outside `file`, nothing allocated beyond
// its size), so a bitmap with another depth merely shows nonsense.
//
// Where the pixels are:
// - palette entry 0 right after the info header when its size is 40, 108 or
//   124 bytes, otherwise at byte 54; palette bytes beyond the file read as 0;
// - pixel data at the file header's offset; an offset that points into the
//   headers (0 included) is not believed, and the pixels are taken right after
//   the palette (2 entries, or 1 when the header says only one colour is used);
// - an image size of 0 means stride * |height| bytes; the pixel bytes used are
//   the image size, or fewer when the file ends sooner (missing pixels are dark).
// For the classic layout (40-byte info header, offset 62, image size filled in)
// this is exactly bytes 62 onwards, palette entry 0 at byte 54.
BitmapPicture unpackBitmap(std::span<const std::uint8_t> file, const BmpHeaders& headers);

// ---------------------------------------------------------------------------
// Bitmaps as images to convert (display_ctl's pictures): any uncompressed
// depth (1, 4, 8, 24, 32 bits; 32 bits also with bit-field masks), read by
// their colours rather than by the player's rule above. Nothing is read
// outside the given bytes; a file shorter than its rows is refused, not padded.

enum class BmpImageFault {
    none,
    notBmp,              // no "BM" signature, or shorter than its headers
    unknownInfoHeader,   // an info header size other than 40, 52, 56, 108 or 124
    badSize,             // width or height of 0, or a width below 0
    rleCompressed,       // RLE4 / RLE8: not read
    unsupportedCompression,
    unsupportedDepth,    // not 1, 4, 8, 24 or 32 bits per pixel
    badPalette,          // palette entries outside the file
    truncated,           // the pixel rows the headers declare are not all in the file
};

// A reason in words, e.g. "RLE-compressed bitmaps are not read".
const char* describeBmpImageFault(BmpImageFault fault);

struct BmpImage {
    int width = 0;
    int height = 0;  // rows, top to bottom
    int bitsPerPixel = 0;
    bool bottomUp = true;
    std::size_t stride = 0;
    std::size_t pixelsAt = 0;
    std::vector<std::array<std::uint8_t, 3>> palette;  // r, g, b
    // 32-bit masks (red, green, blue, alpha); alpha 0 means opaque.
    std::array<std::uint32_t, 4> masks{0x00FF0000U, 0x0000FF00U, 0x000000FFU, 0};
};

struct BmpImageLayout {
    BmpImageFault fault = BmpImageFault::none;
    BmpImage image;
};

// Reads and checks the headers of a bitmap to convert; fault none when every
// declared row lies in the file.
BmpImageLayout readBmpImageLayout(std::span<const std::uint8_t> file);

// Row `topRow` (0 = top) as r, g, b, a bytes, 4 * width of them in `rgba`.
void readBmpImageRow(std::span<const std::uint8_t> file, const BmpImage& image, int topRow,
                     std::span<std::uint8_t> rgba);

}  // namespace common
