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
    const pictures::ConversionOptions options{
        .threshold = (choice & 0x0F) * 17, .dither = (choice & 0x10) != 0, .invert = (choice & 0x20) != 0};
    const auto result = pictures::convertImage(std::span<const std::uint8_t>(data + 1, size - 1), options);
    if (const auto* refusal = std::get_if<pictures::Refusal>(&result)) {
        require(!refusal->reason.empty());
        return 0;
    }
    const auto& picture = std::get<pictures::Picture>(result);
    require(picture.rowCount() >= 1 && picture.rowCount() <= pictures::kMaxRows);
    const auto file = pictures::bitmapFileBytes(picture);
    const auto headers = readBmpHeaders(file);
    require(headers.has_value());
    const BitmapPicture played = unpackBitmap(file, *headers);
    for (int r = 0; r < picture.rowCount() && r < 64; ++r) {
        for (int c = 0; c < pictures::kColumns; ++c) require(played.isLit(r, c) == picture.isLit(r, c));
    }
    return 0;
}
