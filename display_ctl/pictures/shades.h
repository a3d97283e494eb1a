// The conversion's pure middle: an image brought down to 24 columns of grey
// and coverage (ShadeImage), built row by row from decoded rows of any width
// (ShadeScaler, so a decoder never holds more than a row or two of its own),
// then made into lit and dark pixels (toPicture).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "display_ctl/pictures/picture.h"

namespace display_ctl::pictures {

struct ConversionOptions {
    int threshold = 128;  // 0..255: lit where the value is below it
    bool dither = false;  // Floyd-Steinberg error diffusion instead of a plain threshold
    bool invert = false;  // lit at or above the threshold (dither diffuses 255 minus the value)
};

// 24 columns per row: grey (Rec. 601 luminance of the covered part) and
// alpha (how much of the cell is covered, 255 = opaque).
struct ShadeImage {
    std::vector<std::uint8_t> grey;
    std::vector<std::uint8_t> alpha;
    [[nodiscard]] int rowCount() const { return static_cast<int>(grey.size() / kColumns); }
};

// Rows of the result for an image of width x height at 24 columns, keeping
// the aspect ratio (at least 1).
std::uint64_t rowsForImage(std::uint64_t width, std::uint64_t height);

// Rec. 601 luminance of 8-bit r, g, b (0.299, 0.587, 0.114 in 16-bit fixed
// point: at most 1 off the exact rounding).
inline std::uint8_t luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((19595U * r + 38470U * g + 7471U * b + 32768U) >> 16);
}

// Takes the rows of one image (sourceWidth x sourceHeight, top first) and
// appends `outRows` rows of 24 columns to `out`: averaging areas when the image
// is at least 24 wide, nearest neighbour when it is narrower.
class ShadeScaler {
public:
    ShadeScaler(int sourceWidth, int sourceHeight, int outRows, ShadeImage& out);

    // One source row: sourceWidth grey values, and as many alpha values (an
    // empty span: opaque).
    void addRow(std::span<const std::uint8_t> grey, std::span<const std::uint8_t> alpha);
    // Grey and alpha from interleaved r, g, b, a bytes (4 per pixel).
    void addRgbaRow(std::span<const std::uint8_t> rgba);

private:
    void addAveraged(std::span<const std::uint8_t> grey, std::span<const std::uint8_t> alpha);
    void addNearest(std::span<const std::uint8_t> grey, std::span<const std::uint8_t> alpha);
    void emitAccumulated(std::size_t slot);

    struct ColumnShare {  // where a source column's area goes
        int first = 0;        // output column
        std::uint32_t weightFirst = 0;  // in 1/24 of a source pixel, rest to first + 1
    };

    std::uint64_t width_;
    std::uint64_t height_;
    std::uint64_t outRows_;
    ShadeImage& out_;
    std::uint64_t sourceRow_ = 0;
    std::uint64_t nextOutRow_ = 0;   // the first output row not emitted yet
    std::vector<ColumnShare> shares_;
    // Per pending output row (nextOutRow_ + i): 24 sums of weight * alpha * grey and weight * alpha, and weights.
    std::vector<std::vector<std::uint64_t>> greySums_;
    std::vector<std::vector<std::uint64_t>> alphaSums_;
    std::vector<std::uint8_t> greyRow_;
    std::vector<std::uint8_t> alphaRow_;
};

// Lit and dark pixels from shades. Cells covered less than half are never
// lit (and take no diffused error).
Picture toPicture(const ShadeImage& shades, const ConversionOptions& options);

}  // namespace display_ctl::pictures
