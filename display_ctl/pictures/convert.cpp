/*
 * Recognises an image by its leading bytes, hands it to the decoder for that format and turns the
 * resulting shades into a picture. Refusals travel back as values, so a decoder's refusal reaches
 * the caller unchanged. The BMP and GIF decoders call back into checkDimensions before they decode
 * pixels, and they share the caller's deadline, which is looked at once more before the final
 * step.
 */
#include "display_ctl/pictures/convert.h"

#include <algorithm>
#include <array>
#include <string>

#include "display_ctl/pictures/decoders.h"

namespace display_ctl::pictures {

namespace detail {

std::optional<Refusal> checkDimensions(std::uint64_t width, std::uint64_t height, std::uint64_t frames) {
    const std::string sides = " (" + std::to_string(width) + " x " + std::to_string(height) + ")";
    if (width == 0 || height == 0) return Refusal{"an image without pixels" + sides};
    if (width > kMaxWidth) return Refusal{"wider than " + std::to_string(kMaxWidth) + " pixels" + sides};
    // Bounded alone before the product below is formed: a width of 2 and a height of 2^63 would
    // multiply to 0 in 64 bits and pass.
    if (height > kMaxPixels) return Refusal{"more than " + std::to_string(kMaxPixels) + " pixels" + sides};
    if (width * height * frames > kMaxPixels) return Refusal{"more than " + std::to_string(kMaxPixels) + " pixels" + sides};
    // Frames are stacked, so their rows add up; a narrow, tall image can be small in pixels and
    // still too long.
    if (rowsForImage(width, height) * frames > static_cast<std::uint64_t>(kMaxRows)) {
        return Refusal{"the picture would have more than " + std::to_string(kMaxRows) + " rows" + sides};
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

bool startsWith(std::span<const std::uint8_t> file, std::size_t at, std::string_view signature) {
    // Keeps the comparison inside the file: WEBP at offset 8 needs 12 bytes, and a shorter file is
    // simply no match.
    if (file.size() < at + signature.size()) return false;
    // The cast matters where char is signed: the signature byte 0x89 would be -119 there and not
    // equal the file's 137.
    return std::equal(signature.begin(), signature.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char s, std::uint8_t b) { return static_cast<std::uint8_t>(s) == b; });
}

}  // namespace

ImageFormat detectFormat(std::span<const std::uint8_t> file) {
    using namespace std::string_view_literals;
    if (startsWith(file, 0, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::png;
    if (startsWith(file, 0, "\xFF\xD8\xFF"sv)) return ImageFormat::jpeg;
    if (startsWith(file, 0, "GIF87a"sv) || startsWith(file, 0, "GIF89a"sv)) return ImageFormat::gif;
    // RIFF also opens other formats such as WAV, so the type after the 4-byte size must match too.
    if (startsWith(file, 0, "RIFF"sv) && startsWith(file, 8, "WEBP"sv)) return ImageFormat::webp;
    if (startsWith(file, 0, "BM"sv)) return ImageFormat::bmp;
    return ImageFormat::unknown;
}

std::string_view formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return "PNG";
        case ImageFormat::jpeg: return "JPEG";
        case ImageFormat::gif: return "GIF";
        case ImageFormat::webp: return "WebP";
        case ImageFormat::bmp: return "BMP";
        case ImageFormat::unknown: break;
    }
    return "unknown";
}

PictureResult convertImage(std::span<const std::uint8_t> file, const ConversionOptions& options,
                           const ConversionDeadline& deadline) {
    if (file.empty()) return Refusal{"an empty file"};
    if (file.size() > kMaxFileBytes) {
        return Refusal{"larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB (" + std::to_string(file.size()) + " bytes)"};
    }
    detail::ShadeResult shades = Refusal{};
    switch (detectFormat(file)) {
        case ImageFormat::png: shades = detail::decodePng(file, deadline); break;
        case ImageFormat::jpeg: shades = detail::decodeJpeg(file, deadline); break;
        case ImageFormat::gif: shades = detail::decodeGif(file, deadline); break;
        case ImageFormat::webp: shades = detail::decodeWebp(file, deadline); break;
        case ImageFormat::bmp: shades = detail::decodeBmp(file, deadline); break;
        case ImageFormat::unknown:
            return Refusal{"not an image this tool reads (PNG, JPEG, GIF, WebP or BMP)"};
    }
    if (auto* refusal = std::get_if<Refusal>(&shades)) return std::move(*refusal);
    // A decoder that looks before each row leaves its last row unmeasured, so the time is checked
    // again here.
    if (deadline.passed()) return deadline.refusal();
    const ShadeImage& image = std::get<ShadeImage>(shades);
    if (image.rowCount() > kMaxRows) return Refusal{"the picture would have more than " + std::to_string(kMaxRows) + " rows"};
    return toPicture(image, options);
}

}  // namespace display_ctl::pictures
