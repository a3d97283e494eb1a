// Reads a PNG back through libpng for the picture tests, and draws expected
// pictures from text: one string per row packet, one character per column.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace display_render_test {

struct GreyPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // row by row, one byte per pixel

    [[nodiscard]] std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

// The picture as 8-bit grey, or nullopt when libpng cannot read it or it is
// not stored as 8-bit greyscale.
inline std::optional<GreyPicture> readGreyPng(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.string().c_str()) == 0) return std::nullopt;
    if (image.format != PNG_FORMAT_GRAY) {
        png_image_free(&image);
        return std::nullopt;
    }
    GreyPicture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.pixels.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr) == 0) return std::nullopt;
    return picture;
}

// The bands of `scale` pixel rows that each row packet became, read back as
// one grey byte per column; fails the comparison loudly when any pixel of a
// band differs from the band's first pixel row or a column's square is not
// uniform (returned as an empty vector).
inline std::vector<std::vector<std::uint8_t>> bandsOf(const GreyPicture& picture, unsigned scale) {
    std::vector<std::vector<std::uint8_t>> bands;
    const std::uint32_t columns = picture.width / scale;
    for (std::uint32_t top = 0; top + scale <= picture.height; top += scale) {
        std::vector<std::uint8_t> band(columns);
        for (std::uint32_t column = 0; column < columns; ++column) {
            band[column] = picture.at(column * scale, top);
            for (std::uint32_t dy = 0; dy < scale; ++dy) {
                for (std::uint32_t dx = 0; dx < scale; ++dx) {
                    if (picture.at(column * scale + dx, top + dy) != band[column]) return {};
                }
            }
        }
        bands.push_back(std::move(band));
    }
    return bands;
}

}  // namespace display_render_test
