// Converting an image file (PNG, JPEG, GIF with its animation, WebP, BMP) to
// a Picture: the entry that the picture commands, the console's uploads and
// its previews use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "display_ctl/pictures/conversion_deadline.h"
#include "display_ctl/pictures/picture.h"
#include "display_ctl/pictures/shades.h"

namespace display_ctl::pictures {

enum class ImageFormat { png, jpeg, gif, webp, bmp, unknown };

// The format by the file's first bytes (its signature), never by its name.
ImageFormat detectFormat(std::span<const std::uint8_t> file);
std::string_view formatName(ImageFormat format);

// The whole conversion: bounds (kMaxFileBytes, kMaxPixels, kMaxFrames,
// kMaxRows) checked from the headers before decoding, the format's library
// with its limits set, scaling to 24 columns, then threshold or dither. Any
// failure is a Refusal; nothing is thrown. Given up (a Refusal) once
// `deadline` has passed: by default kConversionTime from the call.
PictureResult convertImage(std::span<const std::uint8_t> file, const ConversionOptions& options = {},
                           const ConversionDeadline& deadline = ConversionDeadline{});

}  // namespace display_ctl::pictures
