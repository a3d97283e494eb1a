// Converting an image file (PNG, JPEG, GIF with its animation, WebP, BMP) to
// a Picture: the entry that the picture commands, the console's uploads and
// its previews use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "display_ctl/pictures/picture.h"
#include "display_ctl/pictures/shades.h"

namespace pictures {

enum class ImageFormat { png, jpeg, gif, webp, bmp, unknown };

// The format by the file's first bytes (its signature), never by its name.
ImageFormat detectFormat(std::span<const std::uint8_t> file);
std::string_view formatName(ImageFormat format);

// The whole conversion: bounds (kMaxFileBytes, kMaxPixels, kMaxFrames,
// kMaxRows) checked from the headers before decoding, the format's library
// with its limits set, scaling to 24 columns, then threshold or dither. Any
// failure is a Refusal; nothing is thrown.
PictureResult convertImage(std::span<const std::uint8_t> file, const ConversionOptions& options = {});

}  // namespace pictures
