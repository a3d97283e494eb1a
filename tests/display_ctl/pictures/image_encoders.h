// Test images made in memory with the format libraries themselves (libpng,
// libjpeg-turbo, giflib, libwebp) and a small BMP writer: the inputs of the
// picture tests, the fuzzer's seeds and the benchmark's files.
#pragma once

#include <cstdint>
#include <vector>

namespace picture_images {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};
inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kBlack{0, 0, 0, 255};
inline constexpr Rgba kClear{0, 0, 0, 0};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;  // top row first

    Image(int w, int h, Rgba fill = kWhite)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}
    Rgba& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
    // Fills the rectangle [x, x + w) x [y, y + h).
    void fillRect(int x, int y, int w, int h, Rgba colour);
};

Bytes encodePng(const Image& image, bool interlaced = false);
// orientation 0: no EXIF block; 1..8: an EXIF block with that orientation.
Bytes encodeJpeg(const Image& image, int quality = 95, int orientation = 0, bool progressive = false);
Bytes encodeWebp(const Image& image);  // lossless, alpha kept
// Lossless at the library's fastest setting (larger files): for images of
// millions of pixels, which the default setting takes seconds over.
Bytes encodeQuickWebp(const Image& image);
// 1, 4 or 8 bits (a palette of the image's colours, at most 2, 16 or 256) or 24 or 32.
Bytes encodeBmp(const Image& image, int bitsPerPixel, bool topDown = false);

// An animated GIF: frames drawn with a shared palette of white, black, grey
// and a transparent index.
enum class GifColour : std::uint8_t { white = 0, black = 1, grey = 2, clear = 3 };
struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<GifColour> pixels;  // width x height
    int disposal = 1;               // 0 unspecified, 1 keep, 2 background, 3 previous
    bool interlaced = false;
};
GifFrame gifFrame(int left, int top, int width, int height, GifColour fill);
Bytes encodeGif(int canvasWidth, int canvasHeight, const std::vector<GifFrame>& frames);

// A GIF whose frames (`frames` of them, each frameWidth x frameHeight at 0, 0)
// are white all over, compressed as far as LZW goes: about 1.5 bytes per
// 4,000 pixels, so a file of a few MiB declares and holds billions of pixels.
// Written code by code (no encoder walks that many pixels).
Bytes encodeWhiteGif(int canvasWidth, int canvasHeight, int frameWidth, int frameHeight, int frames = 1);

}  // namespace picture_images
