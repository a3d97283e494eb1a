// The format decoders behind convertImage(): each takes the whole file, checks
// the dimensions its headers declare against the bounds in picture.h before
// decoding any pixels, sets its library's own limits (its working memory
// within workingMemoryBeside() the file), and turns every error of the library
// into a Refusal. Each hands its rows to a ShadeScaler, so none keeps the
// full-size image, and gives up between rows or frames once `deadline` has
// passed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "display_ctl/pictures/conversion_deadline.h"
#include "display_ctl/pictures/picture.h"
#include "display_ctl/pictures/shades.h"

namespace display_ctl::pictures::detail {

using ShadeResult = std::variant<ShadeImage, Refusal>;

// Wider images are refused whatever the pixel count: the row buffers and
// column tables stay small. (Height is bounded by the pixels and rows.)
inline constexpr std::uint64_t kMaxWidth = 65'535;

// A refusal when an image of width x height (`frames` of them) breaks the
// bounds: a side of 0, a width above kMaxWidth, more than kMaxPixels, more
// than kMaxRows rows at 24 columns.
std::optional<Refusal> checkDimensions(std::uint64_t width, std::uint64_t height, std::uint64_t frames = 1);

ShadeResult decodePng(std::span<const std::uint8_t> file, const ConversionDeadline& deadline);
ShadeResult decodeJpeg(std::span<const std::uint8_t> file, const ConversionDeadline& deadline);
ShadeResult decodeGif(std::span<const std::uint8_t> file, const ConversionDeadline& deadline);
ShadeResult decodeWebp(std::span<const std::uint8_t> file, const ConversionDeadline& deadline);
ShadeResult decodeBmp(std::span<const std::uint8_t> file, const ConversionDeadline& deadline);

}  // namespace display_ctl::pictures::detail
