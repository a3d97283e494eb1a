#include "display_ctl/pictures/bitmap_file.h"

namespace display_ctl::pictures {

namespace {

constexpr std::size_t kRowBytes = 4;  // 24 bits and one byte of padding
constexpr std::uint32_t kPixelsPerMeter = 2835;  // 72 dpi

void putU16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    putU16(out, value & 0xFFFFU);
    putU16(out, value >> 16);
}

}  // namespace

std::vector<std::uint8_t> bitmapFileBytes(const Picture& picture) {
    const auto rows = static_cast<std::uint32_t>(picture.rowCount());
    const auto imageBytes = static_cast<std::uint32_t>(rows * kRowBytes);
    std::vector<std::uint8_t> out;
    out.reserve(kBitmapPixelOffset + imageBytes);
    out.push_back('B');
    out.push_back('M');
    putU32(out, static_cast<std::uint32_t>(kBitmapPixelOffset) + imageBytes);
    putU32(out, 0);  // reserved
    putU32(out, static_cast<std::uint32_t>(kBitmapPixelOffset));
    putU32(out, 40);
    putU32(out, static_cast<std::uint32_t>(kColumns));
    putU32(out, rows);  // positive: bottom-up
    putU16(out, 1);     // planes
    putU16(out, 1);     // bits per pixel
    putU32(out, 0);     // no compression
    putU32(out, imageBytes);
    putU32(out, kPixelsPerMeter);
    putU32(out, kPixelsPerMeter);
    putU32(out, 2);  // colours used
    putU32(out, 2);  // colours important
    putU32(out, 0x00FFFFFFU);  // entry 0: white (b, g, r, 0)
    putU32(out, 0x00000000U);  // entry 1: black
    for (int r = picture.rowCount() - 1; r >= 0; --r) {
        std::uint32_t packed = 0;  // column 0 in the top bit of the first byte
        for (int c = 0; c < kColumns; ++c) {
            if (picture.isLit(r, c)) packed |= 1U << (31 - c);
        }
        out.push_back(static_cast<std::uint8_t>(packed >> 24));
        out.push_back(static_cast<std::uint8_t>(packed >> 16));
        out.push_back(static_cast<std::uint8_t>(packed >> 8));
        out.push_back(0);
    }
    return out;
}

}  // namespace display_ctl::pictures
