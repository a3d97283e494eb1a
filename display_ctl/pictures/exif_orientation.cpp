/*
 * Walks the first directory of the TIFF data inside an APP1 segment until it meets the orientation
 * tag. The byte-order mark is settled before any number is read, since it decides how the reader
 * joins bytes. A failed check gives 1, so the image is then treated as stored upright.
 */
#include "display_ctl/pictures/exif_orientation.h"

#include <cstddef>

namespace display_ctl::pictures {

namespace {

constexpr std::size_t kExifHeader = 6;  // "Exif\0\0"
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;

struct TiffReader {
    std::span<const std::uint8_t> tiff;
    bool littleEndian = true;

    // Subtracts only after the first comparison, so a huge offset cannot wrap round and pass.
    [[nodiscard]] bool has(std::size_t at, std::size_t bytes) const {
        return at <= tiff.size() && tiff.size() - at >= bytes;
    }
    // Unchecked: callers must establish the range first.
    [[nodiscard]] std::uint16_t u16(std::size_t at) const {
        return littleEndian ? static_cast<std::uint16_t>(tiff[at] | tiff[at + 1] << 8)
                            : static_cast<std::uint16_t>(tiff[at] << 8 | tiff[at + 1]);
    }
    [[nodiscard]] std::uint32_t u32(std::size_t at) const {
        const std::uint32_t high = u16(littleEndian ? at + 2 : at);
        const std::uint32_t low = u16(littleEndian ? at : at + 2);
        return high << 16 | low;
    }
};

}  // namespace

int exifOrientation(std::span<const std::uint8_t> app1) {
    static constexpr std::uint8_t kSignature[kExifHeader] = {'E', 'x', 'i', 'f', 0, 0};
    // Eight bytes past the signature cover the byte-order mark, the 42 and the directory offset,
    // which are read below without has().
    if (app1.size() < kExifHeader + 8) return 1;
    for (std::size_t i = 0; i < kExifHeader; ++i) {
        if (app1[i] != kSignature[i]) return 1;
    }
    TiffReader reader{app1.subspan(kExifHeader)};
    if (reader.tiff[0] == 'I' && reader.tiff[1] == 'I') reader.littleEndian = true;
    else if (reader.tiff[0] == 'M' && reader.tiff[1] == 'M') reader.littleEndian = false;
    else return 1;
    if (reader.u16(2) != 42) return 1;
    const std::size_t ifd = reader.u32(4);
    if (!reader.has(ifd, 2)) return 1;
    const std::size_t entries = reader.u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        // Offsets count from the TIFF header; with ifd 8, entry 1 starts at 8 + 2 + 12 = 22.
        const std::size_t entry = ifd + 2 + i * 12;
        if (!reader.has(entry, 12)) return 1;
        if (reader.u16(entry) != kOrientationTag) continue;
        if (reader.u16(entry + 2) != kShortType) return 1;
        const int value = reader.u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

}  // namespace display_ctl::pictures
