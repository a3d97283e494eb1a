// Arbitrary bytes as a bitmap file: reading the headers, checking them and
// unpacking the pixels must never read outside the input, crash, leak, or keep
// more pixel bytes than the input holds, whatever sizes the headers declare.
// Every pixel query outside the picture must answer "dark".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bmp_reader.h"

namespace {

constexpr int kDisplayWidth = 24;
constexpr int kOnePixelBit = 1;
constexpr int kRowsWalked = 256;   // from each end; a declared height may be 2^31

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void walkRow(const common::BitmapPicture& picture, int row) {
    const int lastColumn = std::min(picture.width, kDisplayWidth + 8);
    for (int column = -1; column <= lastColumn; ++column) {
        const bool lit = picture.isLit(row, column);
        if (column < 0 || column >= picture.width) require(!lit);
    }
}

void walkPicture(const common::BitmapPicture& picture) {
    require(picture.width >= 0 && picture.rowCount >= 0);
    require(!picture.isLit(-1, 0) && !picture.isLit(picture.rowCount, 0));
    const int fromTop = std::min(picture.rowCount, kRowsWalked);
    for (int row = 0; row < fromTop; ++row) walkRow(picture, row);
    for (int row = std::max(fromTop, picture.rowCount - kRowsWalked); row < picture.rowCount; ++row) {
        walkRow(picture, row);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const auto headers = common::readBmpHeaders(file);
    if (!headers) {
        require(size < common::kBmpHeaderBytes);
        return 0;
    }
    const common::PlayerFault fault = common::checkBmp(headers->fileHeader, headers->infoHeader, kDisplayWidth, kOnePixelBit);
    // The reader must be safe for any headers, checked or not.
    const common::BitmapPicture picture = common::unpackBitmap(file, *headers);
    require(picture.pixels.size() <= size);
    if (fault == common::PlayerFault::none) require(picture.width <= kDisplayWidth);
    walkPicture(picture);
    return 0;
}
