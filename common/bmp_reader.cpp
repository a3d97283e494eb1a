#include "common/bmp_reader.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kClassicPaletteOffset = 54;
constexpr std::size_t kPaletteEntryBytes = 4;

std::uint16_t u16At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::int32_t i32At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::int32_t>(u32At(bytes, at));
}

// The info header sizes whose fields up to the image size lie where the
// 40-byte header has them, and after which the palette follows directly.
bool isKnownInfoSize(std::uint32_t infoSize) {
    return infoSize == 40 || infoSize == 108 || infoSize == 124;
}

std::size_t paletteOffset(const bmpFileHeader& fileHeader) {
    return isKnownInfoSize(fileHeader.infoSize) ? kFileHeaderBytes + fileHeader.infoSize : kClassicPaletteOffset;
}

// Palette bytes that the file does not hold read as 0, like a black entry.
std::uint8_t onValueFromPalette(std::span<const std::uint8_t> file, std::size_t paletteAt) {
    for (std::size_t i = 0; i < kPaletteEntryBytes; ++i) {
        const std::size_t at = paletteAt + i;
        if (at < file.size() && file[at] != 0) return 1;
    }
    return 0;
}

// Writers that leave the offset at 0 (or put nonsense into it) still place
// the pixels right after the palette, so that is where they are looked for.
std::size_t pixelDataOffset(const BmpHeaders& headers) {
    const std::size_t paletteAt = paletteOffset(headers.fileHeader);
    const std::size_t declared = headers.fileHeader.pixelOffset;
    if (declared >= paletteAt) return declared;
    const std::size_t entries = headers.infoHeader.colorsUsed == 1 ? 1 : 2;
    return paletteAt + entries * kPaletteEntryBytes;
}

std::uint64_t absoluteHeight(std::int32_t height) {
    const auto wide = static_cast<std::int64_t>(height);
    return static_cast<std::uint64_t>(wide < 0 ? -wide : wide);
}

// One stored row of a one-bit image: width bits rounded up to whole 4-byte units.
std::uint64_t strideFor(std::int32_t width) {
    if (width <= 0) return 0;
    return (static_cast<std::uint64_t>(width) + 31) / 32 * 4;
}

}  // namespace

std::optional<BmpHeaders> readBmpHeaders(std::span<const std::uint8_t> file) {
    if (file.size() < kBmpHeaderBytes) return std::nullopt;
    BmpHeaders headers;
    bmpFileHeader& fh = headers.fileHeader;
    fh.signature = {static_cast<char>(file[0]), static_cast<char>(file[1])};
    fh.fileSize = u32At(file, 2);
    fh.reserved1 = u16At(file, 6);
    fh.reserved2 = u16At(file, 8);
    fh.pixelOffset = u32At(file, 10);
    fh.infoSize = u32At(file, 14);

    bmpInfoHeader& ih = headers.infoHeader;
    ih.width = i32At(file, 18);
    ih.height = i32At(file, 22);
    ih.planes = u16At(file, 26);
    ih.bitsPerPixel = u16At(file, 28);
    ih.compression = u32At(file, 30);
    ih.imageSize = u32At(file, 34);
    ih.xPixelsPerMeter = i32At(file, 38);
    ih.yPixelsPerMeter = i32At(file, 42);
    ih.colorsUsed = u32At(file, 46);
    ih.colorsImportant = u32At(file, 50);
    std::copy_n(file.begin() + 54, 4, ih.firstPaletteEntry.begin());
    return headers;
}

PlayerFault checkBmp(const bmpFileHeader& fileHeader, const bmpInfoHeader& infoHeader, int len, int bpp) {
    if (fileHeader.signature[0] != 'B' || fileHeader.signature[1] != 'M') return PlayerFault::bitmapNotBmp;
    if (infoHeader.width > len) return PlayerFault::bitmapTooWide;
    if (infoHeader.bitsPerPixel != bpp) return PlayerFault::bitmapWrongDepth;
    return PlayerFault::none;
}

BitmapPicture unpackBitmap(std::span<const std::uint8_t> file, const BmpHeaders& headers) {
    const bmpInfoHeader& ih = headers.infoHeader;
    const std::uint64_t rows = absoluteHeight(ih.height);
    const std::uint64_t stride = strideFor(ih.width);
    const std::uint64_t rowBytesInAll = stride * rows;  // < 2^59: no overflow
    const std::uint64_t declared = ih.imageSize != 0 ? ih.imageSize : rowBytesInAll;

    const std::size_t pixelsAt = pixelDataOffset(headers);
    const std::uint64_t inFile = pixelsAt < file.size() ? file.size() - pixelsAt : 0;
    const auto kept = static_cast<std::size_t>(std::min({declared, inFile, rowBytesInAll}));

    BitmapPicture picture;
    picture.width = std::max(ih.width, 0);
    picture.rowCount = static_cast<int>(std::min<std::uint64_t>(rows, std::numeric_limits<int>::max()));
    picture.stride = static_cast<std::size_t>(stride);
    picture.bottomUp = ih.height > 0;
    picture.onValue = onValueFromPalette(file, paletteOffset(headers.fileHeader));
    if (kept > 0) {
        const auto first = file.begin() + static_cast<std::ptrdiff_t>(pixelsAt);
        picture.pixels.assign(first, first + static_cast<std::ptrdiff_t>(kept));
    }
    return picture;
}

bool BitmapPicture::isLit(int topRow, int column) const {
    if (topRow < 0 || topRow >= rowCount || column < 0 || column >= width) return false;
    const auto storedRow = static_cast<std::uint64_t>(bottomUp ? rowCount - 1 - topRow : topRow);
    const std::uint64_t byteAt = storedRow * stride + static_cast<std::uint64_t>(column) / 8;
    if (byteAt >= pixels.size()) return false;
    const auto bit = static_cast<std::uint8_t>((pixels[static_cast<std::size_t>(byteAt)] >> (7 - column % 8)) & 1U);
    return bit == onValue;
}
