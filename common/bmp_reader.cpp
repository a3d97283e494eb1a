/*
 * Decodes Windows bitmaps held in memory along two paths that share the little-endian header
 * parsing. The first takes one-bit pictures leniently: readBmpHeaders fills the headers,
 * unpackBitmap copies whatever pixel bytes the file holds, and isLit answers from that copy, so
 * the file bytes are no longer needed. The second is strict: readBmpImageLayout refuses a bitmap
 * with a reason unless its palette or masks and its declared rows lie in the file. readBmpImageRow
 * then decodes rows straight from the same bytes, relying on those checks, so it may only follow a
 * layout whose fault is none.
 */
#include "common/bmp_reader.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>

namespace common {

namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kClassicPaletteOffset = 54;
constexpr std::size_t kPaletteEntryBytes = 4;

// Low byte first. Neither this nor u32At checks bounds, so callers must have established that the
// bytes exist.
std::uint16_t u16At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32At(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never lands
    // in the sign bit of an int.
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::int32_t i32At(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Keeps the bit pattern: FF FF FF FF becomes -1, which is how a top-down bitmap's negative
    // height comes through.
    return static_cast<std::int32_t>(u32At(bytes, at));
}

// The info header sizes whose fields up to the image size lie where the
// 40-byte header has them, and after which the palette follows directly.
bool isKnownInfoSize(std::uint32_t infoSize) {
    return infoSize == 40 || infoSize == 108 || infoSize == 124;
}

std::size_t paletteOffset(const bmpFileHeader& fileHeader) {
    // A 124-byte header puts the palette at 138, a 40-byte one at 54; a size outside the known set
    // also falls back to 54.
    return isKnownInfoSize(fileHeader.infoSize) ? kFileHeaderBytes + fileHeader.infoSize : kClassicPaletteOffset;
}

// Palette bytes that the file does not hold read as 0, like a black entry.
std::uint8_t onValueFromPalette(std::span<const std::uint8_t> file, std::size_t paletteAt) {
    // All four bytes of the entry count, the fourth included, so a single non-zero byte anywhere
    // makes the on value 1.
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
    // With a 40-byte header, an offset of 62 is taken as declared, while 0 gives 54 + 2 * 4 = 62,
    // or 58 when one colour is used.
    if (declared >= paletteAt) return declared;
    const std::size_t entries = headers.infoHeader.colorsUsed == 1 ? 1 : 2;
    return paletteAt + entries * kPaletteEntryBytes;
}

std::uint64_t absoluteHeight(std::int32_t height) {
    // Widened before negating, because the lowest 32-bit height has no positive 32-bit
    // counterpart; here it becomes 2147483648.
    const auto wide = static_cast<std::int64_t>(height);
    return static_cast<std::uint64_t>(wide < 0 ? -wide : wide);
}

// One stored row of a one-bit image: width bits rounded up to whole 4-byte units.
std::uint64_t strideFor(std::int32_t width) {
    if (width <= 0) return 0;
    // Width 32 gives 63 / 32 = 1 unit, 4 bytes; width 33 gives 64 / 32 = 2 units, 8 bytes.
    return (static_cast<std::uint64_t>(width) + 31) / 32 * 4;
}

}  // namespace

std::optional<BmpHeaders> readBmpHeaders(std::span<const std::uint8_t> file) {
    // This one test covers every fixed offset below, the last byte read being 57.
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
    // These bytes are a palette entry only when the palette starts at 54. With a 108- or 124-byte
    // header they still belong to the info header, which is why unpackBitmap looks the entry up in
    // the file instead.
    std::copy_n(file.begin() + 54, 4, ih.firstPaletteEntry.begin());
    return headers;
}

PlayerFault checkBmp(const bmpFileHeader& fileHeader, const bmpInfoHeader& infoHeader, int len, int bpp) {
    if (fileHeader.signature[0] != 'B' || fileHeader.signature[1] != 'M') return PlayerFault::bitmapNotBmp;
    // A width of 0 or below passes this signed test; unpackBitmap turns it into a picture with no
    // columns.
    if (infoHeader.width > len) return PlayerFault::bitmapTooWide;
    if (infoHeader.bitsPerPixel != bpp) return PlayerFault::bitmapWrongDepth;
    return PlayerFault::none;
}

// Must choose offset and row bytes as unpackBitmap does, so that the first `length` bytes alone
// give the same picture. For 64 x 16 pixels at offset 62 the stride is 8, rowBytes 128 and length
// 190.
BmpExtent bmpExtent(const BmpHeaders& headers) {
    const bmpInfoHeader& ih = headers.infoHeader;
    const std::uint64_t rowBytesInAll = strideFor(ih.width) * absoluteHeight(ih.height);
    const std::uint64_t declared = ih.imageSize != 0 ? ih.imageSize : rowBytesInAll;
    BmpExtent extent;
    extent.rowBytes = std::min(declared, rowBytesInAll);
    const std::uint64_t paletteEnd = paletteOffset(headers.fileHeader) + kPaletteEntryBytes;
    // The pixel end alone is not enough: with no rows and an offset equal to the palette's start,
    // it would leave out the palette entry that decides the on value.
    extent.length = std::max<std::uint64_t>({paletteEnd, kBmpHeaderBytes, pixelDataOffset(headers) + extent.rowBytes});
    return extent;
}

BitmapPicture unpackBitmap(std::span<const std::uint8_t> file, const BmpHeaders& headers) {
    const bmpInfoHeader& ih = headers.infoHeader;
    const std::uint64_t rows = absoluteHeight(ih.height);
    const std::uint64_t stride = strideFor(ih.width);
    const std::uint64_t rowBytesInAll = stride * rows;  // < 2^59: no overflow
    const std::uint64_t declared = ih.imageSize != 0 ? ih.imageSize : rowBytesInAll;

    const std::size_t pixelsAt = pixelDataOffset(headers);
    // Compared first because the subtraction is unsigned: an offset past the end would wrap to a
    // huge count.
    const std::uint64_t inFile = pixelsAt < file.size() ? file.size() - pixelsAt : 0;
    // The smallest of the three limits wins, and it may end inside a row. With 128 bytes needed at
    // offset 62 of a 162-byte file, 100 are kept: twelve 8-byte rows and half of the next.
    const auto kept = static_cast<std::size_t>(std::min({declared, inFile, rowBytesInAll}));

    BitmapPicture picture;
    picture.width = std::max(ih.width, 0);
    // A height of -2147483648 means one row more than an int can count, so it is capped.
    picture.rowCount = static_cast<int>(std::min<std::uint64_t>(rows, std::numeric_limits<int>::max()));
    picture.stride = static_cast<std::size_t>(stride);
    picture.bottomUp = ih.height > 0;
    picture.onValue = onValueFromPalette(file, paletteOffset(headers.fileHeader));
    // A non-zero count implies that pixelsAt lies inside the file, so the iterators below stay in
    // range.
    if (kept > 0) {
        const auto first = file.begin() + static_cast<std::ptrdiff_t>(pixelsAt);
        picture.pixels.assign(first, first + static_cast<std::ptrdiff_t>(kept));
    }
    return picture;
}

bool BitmapPicture::isLit(int topRow, int column) const {
    // The column test also keeps the padding bits at the end of a stored row from being taken for
    // pixels.
    if (topRow < 0 || topRow >= rowCount || column < 0 || column >= width) return false;
    // In a bottom-up picture of 16 rows, top row 0 is stored row 15.
    const auto storedRow = static_cast<std::uint64_t>(bottomUp ? rowCount - 1 - topRow : topRow);
    const std::uint64_t byteAt = storedRow * stride + static_cast<std::uint64_t>(column) / 8;
    // Missing bytes must be answered here rather than read as 0, since with an on value of 0 they
    // would come out lit.
    if (byteAt >= pixels.size()) return false;
    // The leftmost pixel is the highest bit: column 10 is in byte 1 of its row, shifted down by 5.
    const auto bit = static_cast<std::uint8_t>((pixels[static_cast<std::size_t>(byteAt)] >> (7 - column % 8)) & 1U);
    return bit == onValue;
}

// ---------------------------------------------------------------------------
// Bitmaps as images to convert.

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

// Wider than isKnownInfoSize: 52 and 56 are accepted too, and readPalette uses the size itself
// rather than a fallback offset.
bool isImageInfoSize(std::uint32_t infoSize) {
    return infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 108 || infoSize == 124;
}

// The value of one mask's bits scaled to 0..255.
std::uint8_t maskedChannel(std::uint32_t pixel, std::uint32_t mask) {
    // A zero mask has 32 trailing zeros, and shifting a 32-bit value by 32 is undefined.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t top = mask >> shift;
    const std::uint32_t value = (pixel & mask) >> shift;
    // For mask 0x7C00, top is 31, so a value of 16 gives 16 * 255 / 31 = 131. The product is
    // 64-bit because a wide mask would overflow 32 bits.
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) * 255U / top);
}

bool validMask(std::uint32_t mask) {
    if (mask == 0) return false;
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    // Adding 1 to a solid run carries past it: 0xFF & 0x100 is 0. A gap leaves bits behind: 0x0F0F
    // & 0x0F10 is 0x0F00, so that mask is refused.
    return (shifted & (shifted + 1)) == 0;  // one run of bits
}

BmpImageFault readMasks(std::span<const std::uint8_t> file, std::uint32_t infoSize, std::uint32_t compression,
                        BmpImage& image) {
    // Masks follow a 40-byte header, or lie inside the longer ones.
    const std::size_t at = kFileHeaderBytes + 40;
    const std::size_t count = compression == kBiAlphaBitfields || infoSize >= 56 ? 4 : 3;
    // Three masks end at byte 66 and four at byte 70, beyond the 58 bytes that readBmpHeaders has
    // made sure of.
    if (file.size() < at + count * 4) return BmpImageFault::notBmp;
    for (std::size_t i = 0; i < 3; ++i) image.masks[i] = u32At(file, at + i * 4);
    image.masks[3] = count == 4 ? u32At(file, at + 12) : 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!validMask(image.masks[i])) return BmpImageFault::unsupportedCompression;
    }
    // An alpha mask with gaps is dropped and the image treated as opaque, whereas a bad colour
    // mask refuses the bitmap.
    if (image.masks[3] != 0 && !validMask(image.masks[3])) image.masks[3] = 0;
    return BmpImageFault::none;
}

BmpImageFault readPalette(std::span<const std::uint8_t> file, std::uint32_t infoSize, std::uint32_t colorsUsed,
                          BmpImage& image) {
    const std::size_t most = std::size_t{1} << image.bitsPerPixel;
    // 0 means a full palette, and a larger count is capped, since no pixel could index the
    // surplus.
    const std::size_t entries = colorsUsed == 0 || colorsUsed > most ? most : colorsUsed;
    const std::size_t at = kFileHeaderBytes + infoSize;
    if (at + entries * kPaletteEntryBytes > file.size()) return BmpImageFault::badPalette;
    // Sized for every index the depth can express, not just the stored entries, so readBmpImageRow
    // needs no range check. A 4-bit image with 5 entries gets 16 slots, the last 11 black.
    image.palette.resize(most, {0, 0, 0});
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t e = at + i * kPaletteEntryBytes;
        // The file stores blue, green, red and a fourth byte that is skipped; the palette keeps
        // red first.
        image.palette[i] = {file[e + 2], file[e + 1], file[e]};
    }
    return BmpImageFault::none;
}

}  // namespace

// Returns string literals, so the pointer stays valid and the caller never frees it.
const char* describeBmpImageFault(BmpImageFault fault) {
    switch (fault) {
        case BmpImageFault::none: return "no fault";
        case BmpImageFault::notBmp: return "not a bitmap (no BM signature or headers cut short)";
        case BmpImageFault::unknownInfoHeader: return "bitmap with an unknown info header size";
        case BmpImageFault::badSize: return "bitmap with a width or height of 0 or below";
        case BmpImageFault::rleCompressed: return "RLE-compressed bitmaps are not read (save it uncompressed)";
        case BmpImageFault::unsupportedCompression: return "bitmap compression other than none or bit fields";
        case BmpImageFault::unsupportedDepth: return "bitmap depth other than 1, 4, 8, 24 or 32 bits per pixel";
        case BmpImageFault::badPalette: return "bitmap palette cut short";
        case BmpImageFault::truncated: return "bitmap cut short: its pixel rows are not all in the file";
    }
    return "unknown bitmap fault";
}

BmpImageLayout readBmpImageLayout(std::span<const std::uint8_t> file) {
    BmpImageLayout layout;
    // The returned image may be partly filled when a fault is set, so callers must look at the
    // fault first.
    auto fail = [&layout](BmpImageFault fault) {
        layout.fault = fault;
        return layout;
    };
    const auto headers = readBmpHeaders(file);
    if (!headers || headers->fileHeader.signature[0] != 'B' || headers->fileHeader.signature[1] != 'M') {
        return fail(BmpImageFault::notBmp);
    }
    const bmpFileHeader& fh = headers->fileHeader;
    const bmpInfoHeader& ih = headers->infoHeader;
    if (!isImageInfoSize(fh.infoSize)) return fail(BmpImageFault::unknownInfoHeader);
    // The lowest height is refused because its absolute value does not fit image.height.
    if (ih.width <= 0 || ih.height == 0 || ih.height == std::numeric_limits<std::int32_t>::min()) {
        return fail(BmpImageFault::badSize);
    }
    // Tested before depth and general compression so that these files get their own message.
    if (ih.compression == kBiRle8 || ih.compression == kBiRle4) return fail(BmpImageFault::rleCompressed);
    BmpImage& image = layout.image;
    image.bitsPerPixel = ih.bitsPerPixel;
    switch (ih.bitsPerPixel) {
        case 1: case 4: case 8: case 24: case 32: break;
        default: return fail(BmpImageFault::unsupportedDepth);
    }
    const bool bitfields = ih.compression == kBiBitfields || ih.compression == kBiAlphaBitfields;
    // Bit fields pass only at 32 bits, so the palette branch below never meets a bit-field image.
    if (ih.compression != kBiRgb && !(bitfields && ih.bitsPerPixel == 32)) {
        return fail(BmpImageFault::unsupportedCompression);
    }
    image.width = ih.width;
    image.height = static_cast<int>(absoluteHeight(ih.height));
    image.bottomUp = ih.height > 0;
    // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, and 151 / 32 * 4 gives 16
    // bytes, one of them padding.
    const std::uint64_t stride = (static_cast<std::uint64_t>(ih.width) * ih.bitsPerPixel + 31) / 32 * 4;
    image.stride = static_cast<std::size_t>(stride);

    BmpImageFault fault = BmpImageFault::none;
    if (ih.bitsPerPixel <= 8) fault = readPalette(file, fh.infoSize, ih.colorsUsed, image);
    else if (bitfields) fault = readMasks(file, fh.infoSize, ih.compression, image);
    else if (ih.bitsPerPixel == 32) image.masks = {0x00FF0000U, 0x0000FF00U, 0x000000FFU, 0};
    if (fault != BmpImageFault::none) return fail(fault);

    // Taken as declared, without pixelDataOffset's fallback to the end of the palette.
    image.pixelsAt = fh.pixelOffset;
    const std::uint64_t rowBytes = stride * static_cast<std::uint64_t>(image.height);
    // The first comparison keeps the unsigned subtraction from wrapping. The product above fits 64
    // bits even at the largest width, height and depth.
    if (image.pixelsAt > file.size() || file.size() - image.pixelsAt < rowBytes) return fail(BmpImageFault::truncated);
    return layout;
}

// Needs the bytes the layout was read from, a topRow from 0 to height - 1, and room for 4 * width
// bytes in rgba; none of this is checked here.
void readBmpImageRow(std::span<const std::uint8_t> file, const BmpImage& image, int topRow,
                     std::span<std::uint8_t> rgba) {
    const auto stored = static_cast<std::size_t>(image.bottomUp ? image.height - 1 - topRow : topRow);
    const std::span<const std::uint8_t> row = file.subspan(image.pixelsAt + stored * image.stride, image.stride);
    const auto width = static_cast<std::size_t>(image.width);
    for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t* out = &rgba[x * 4];
        out[3] = 255;
        switch (image.bitsPerPixel) {
            case 1: case 4: case 8: {
                const std::size_t bit = x * static_cast<std::size_t>(image.bitsPerPixel);
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 is in byte 1 with
                // shift 4 and x = 3 in the same byte with shift 0.
                const unsigned shift = 8U - static_cast<unsigned>(image.bitsPerPixel) - bit % 8;
                const auto index = static_cast<std::size_t>((row[bit / 8] >> shift) & ((1U << image.bitsPerPixel) - 1));
                const auto& colour = image.palette[index];
                std::copy(colour.begin(), colour.end(), out);
                break;
            }
            case 24:
                out[0] = row[x * 3 + 2];
                out[1] = row[x * 3 + 1];
                out[2] = row[x * 3];
                break;
            // Only 32-bit images get here, the layout having refused all other depths.
            default: {
                const std::uint32_t pixel = u32At(row, x * 4);
                for (std::size_t c = 0; c < 3; ++c) out[c] = maskedChannel(pixel, image.masks[c]);
                // Without an alpha mask the 255 set above stands; maskedChannel would give 0 and
                // make the pixel transparent.
                if (image.masks[3] != 0) out[3] = maskedChannel(pixel, image.masks[3]);
                break;
            }
        }
    }
}

}  // namespace common
