// BMP input through the bitmap reader the player shares (its colour reading,
// not the player's one-bit rule), row by row into the scaler.
#include <vector>

#include "common/bmp_reader.h"
#include "display_ctl/pictures/decoders.h"

namespace display_ctl::pictures::detail {

ShadeResult decodeBmp(std::span<const std::uint8_t> file, const ConversionDeadline& deadline) {
    // The header's sides are checked first: the layout check then only has to
    // find the rows in the file.
    const auto headers = common::readBmpHeaders(file);
    if (headers) {
        const std::int64_t height = headers->infoHeader.height;
        const auto rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
        if (headers->infoHeader.width > 0 && rows > 0) {
            if (auto refusal = checkDimensions(static_cast<std::uint64_t>(headers->infoHeader.width), rows)) return *refusal;
        }
    }
    const common::BmpImageLayout layout = common::readBmpImageLayout(file);
    if (layout.fault != common::BmpImageFault::none) return Refusal{common::describeBmpImageFault(layout.fault)};
    const common::BmpImage& image = layout.image;
    ShadeImage shades;
    ShadeScaler scaler(image.width, image.height,
                       static_cast<int>(rowsForImage(static_cast<std::uint64_t>(image.width), static_cast<std::uint64_t>(image.height))),
                       shades);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(image.width) * 4);
    for (int y = 0; y < image.height; ++y) {
        if (deadline.passed()) return deadline.refusal();
        common::readBmpImageRow(file, image, y, rgba);
        scaler.addRgbaRow(rgba);
    }
    return shades;
}

}  // namespace display_ctl::pictures::detail
