// Arbitrary bytes as an uploaded image: the conversion (format detection,
// every decoder with its bounds, scaling, threshold or dither) must refuse or
// convert without crashing, leaking or reading outside the input, and a
// picture it makes must respect the row bound and survive the bitmap file.
// The first byte chooses the options; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "common/bmp_reader.h"
#include "display_ctl/pictures/bitmap_file.h"
#include "display_ctl/pictures/convert.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[0];
    const display_ctl::pictures::ConversionOptions options{
        .threshold = (choice & 0x0F) * 17, .dither = (choice & 0x10) != 0, .invert = (choice & 0x20) != 0};
    const auto result = display_ctl::pictures::convertImage(std::span<const std::uint8_t>(data + 1, size - 1), options);
    if (const auto* refusal = std::get_if<display_ctl::pictures::Refusal>(&result)) {
        require(!refusal->reason.empty());
        return 0;
    }
    const auto& picture = std::get<display_ctl::pictures::Picture>(result);
    require(picture.rowCount() >= 1 && picture.rowCount() <= display_ctl::pictures::kMaxRows);
    const auto file = display_ctl::pictures::bitmapFileBytes(picture);
    const auto headers = common::readBmpHeaders(file);
    require(headers.has_value());
    const common::BitmapPicture played = common::unpackBitmap(file, *headers);
    for (int r = 0; r < picture.rowCount() && r < 64; ++r) {
        for (int c = 0; c < display_ctl::pictures::kColumns; ++c) require(played.isLit(r, c) == picture.isLit(r, c));
    }
    return 0;
}
