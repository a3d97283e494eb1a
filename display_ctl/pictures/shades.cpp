/*
 * Scales an image to 24 columns and turns the result into lit and dark pixels, in integer
 * arithmetic throughout. The scaler picks its path by width: wide images go through addAveraged,
 * which gathers sums per pending output row and hands finished rows to emitAccumulated, and narrow
 * ones go through addNearest. Both paths append to the caller's ShadeImage, which is held by
 * reference and must outlive the scaler. Rows have to be fed top first and completely before
 * toPicture reads the shades.
 */
#include "display_ctl/pictures/shades.h"

#include <algorithm>
#include <array>

namespace display_ctl::pictures {

namespace {

constexpr std::uint64_t kColumns64 = kColumns;

}  // namespace

// Adding width / 2 rounds to the nearest row: 100 x 50 gives (1200 + 50) / 100 = 12. A very flat
// image such as 1000 x 10 would round to 0, hence the minimum of 1.
std::uint64_t rowsForImage(std::uint64_t width, std::uint64_t height) {
    if (width == 0) return 1;
    const std::uint64_t rows = (height * kColumns64 + width / 2) / width;
    return std::max<std::uint64_t>(rows, 1);
}

// Sizes below 1 are raised to 1, so the later divisions by width_ and height_ cannot divide by
// zero.
ShadeScaler::ShadeScaler(int sourceWidth, int sourceHeight, int outRows, ShadeImage& out)
    : width_(static_cast<std::uint64_t>(std::max(sourceWidth, 1))),
      height_(static_cast<std::uint64_t>(std::max(sourceHeight, 1))),
      outRows_(static_cast<std::uint64_t>(std::max(outRows, 1))),
      out_(out) {
    out_.grey.reserve(out_.grey.size() + outRows_ * kColumns64);
    out_.alpha.reserve(out_.alpha.size() + outRows_ * kColumns64);
    // Narrow images leave shares_ empty; only addAveraged reads it.
    if (width_ < kColumns64) return;
    shares_.resize(width_);
    // In these units a source pixel is 24 wide and an output column width_ wide, so a pixel
    // touches at most two columns. With width 36, pixel 1 covers 24 to 48 and column 0 ends at 36:
    // weightFirst is 12 and the other 12 go to column 1.
    for (std::uint64_t x = 0; x < width_; ++x) {
        const std::uint64_t start = x * kColumns64;
        const std::uint64_t first = start / width_;
        const std::uint64_t firstEnd = (first + 1) * width_;
        shares_[x] = {static_cast<int>(first),
                      static_cast<std::uint32_t>(std::min(start + kColumns64, firstEnd) - start)};
    }
}

void ShadeScaler::addRgbaRow(std::span<const std::uint8_t> rgba) {
    greyRow_.resize(width_);
    alphaRow_.resize(width_);
    for (std::size_t x = 0; x < width_; ++x) {
        const std::uint8_t* p = &rgba[x * 4];
        greyRow_[x] = luminance(p[0], p[1], p[2]);
        alphaRow_[x] = p[3];
    }
    addRow(greyRow_, alphaRow_);
}

void ShadeScaler::addRow(std::span<const std::uint8_t> grey, std::span<const std::uint8_t> alpha) {
    // Surplus rows are dropped, which keeps the output at outRows_ rows.
    if (sourceRow_ >= height_) return;
    if (width_ < kColumns64) addNearest(grey, alpha);
    else addAveraged(grey, alpha);
    ++sourceRow_;
}

// Output row r copies source row floor(r * height_ / outRows_). Both bounds are ceilings, so
// consecutive source rows neither overlap nor leave a gap: with 2 source and 5 output rows, source
// row 0 fills rows 0 to 2 and source row 1 fills 3 and 4.
void ShadeScaler::addNearest(std::span<const std::uint8_t> grey, std::span<const std::uint8_t> alpha) {
    const std::uint64_t y = sourceRow_;
    const std::uint64_t firstRow = (y * outRows_ + height_ - 1) / height_;
    const std::uint64_t endRow = ((y + 1) * outRows_ + height_ - 1) / height_;
    for (std::uint64_t r = firstRow; r < endRow && r < outRows_; ++r) {
        for (std::uint64_t c = 0; c < kColumns64; ++c) {
            const std::uint64_t x = c * width_ / kColumns64;
            out_.grey.push_back(grey[x]);
            out_.alpha.push_back(alpha.empty() ? 255 : alpha[x]);
        }
        nextOutRow_ = r + 1;
    }
}

void ShadeScaler::addAveraged(std::span<const std::uint8_t> grey, std::span<const std::uint8_t> alpha) {
    // This row's sums per output column (weights in 1/24 of a source pixel).
    std::array<std::uint64_t, kColumns + 1> rowGrey{};
    std::array<std::uint64_t, kColumns + 1> rowAlpha{};
    for (std::size_t x = 0; x < width_; ++x) {
        const std::uint32_t a = alpha.empty() ? 255U : alpha[x];
        // Grey is weighted by alpha, so the colour hidden under transparent pixels does not bleed
        // into the average.
        const std::uint32_t ga = a * grey[x];
        const ColumnShare share = shares_[x];
        const std::uint32_t rest = static_cast<std::uint32_t>(kColumns) - share.weightFirst;
        const auto first = static_cast<std::size_t>(share.first);
        rowGrey[first] += static_cast<std::uint64_t>(ga) * share.weightFirst;
        rowAlpha[first] += static_cast<std::uint64_t>(a) * share.weightFirst;
        rowGrey[first + 1] += static_cast<std::uint64_t>(ga) * rest;  // slot 24 only ever gets weight 0
        rowAlpha[first + 1] += static_cast<std::uint64_t>(a) * rest;
    }
    // The rows this source row overlaps: its span [y R, (y+1) R) against
    // output row r's [r H, (r+1) H).
    const std::uint64_t start = sourceRow_ * outRows_;
    const std::uint64_t end = start + outRows_;
    // With 2 source and 3 output rows, source row 0 spans 0 to 3 and gives row 0 weight 2 and row
    // 1 weight 1. One source row can thus leave several output rows pending, each in its own slot.
    for (std::uint64_t r = start / height_; r * height_ < end && r < outRows_; ++r) {
        const std::uint64_t weight = std::min(end, (r + 1) * height_) - std::max(start, r * height_);
        const std::size_t slot = r - nextOutRow_;
        if (slot >= greySums_.size()) {
            greySums_.resize(slot + 1, std::vector<std::uint64_t>(kColumns, 0));
            alphaSums_.resize(slot + 1, std::vector<std::uint64_t>(kColumns, 0));
        }
        for (std::size_t c = 0; c < kColumns64; ++c) {
            greySums_[slot][c] += rowGrey[c] * weight;
            alphaSums_[slot][c] += rowAlpha[c] * weight;
        }
    }
    while (!greySums_.empty() && (nextOutRow_ + 1) * height_ <= end) emitAccumulated(0);
}

// Alpha is averaged over the whole cell, grey only over its covered part. A cell half grey 0 at
// alpha 255 and half transparent becomes grey 0, alpha 128.
void ShadeScaler::emitAccumulated(std::size_t slot) {
    const std::uint64_t area = width_ * height_;  // a whole cell, in sub-units
    for (std::size_t c = 0; c < kColumns64; ++c) {
        const std::uint64_t alphaSum = alphaSums_[slot][c];
        const std::uint64_t greySum = greySums_[slot][c];
        out_.alpha.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>((alphaSum + area / 2) / area, 255)));
        out_.grey.push_back(alphaSum == 0 ? 255 : static_cast<std::uint8_t>((greySum + alphaSum / 2) / alphaSum));
    }
    // Erasing the slot and advancing nextOutRow_ belong together: slot i must keep meaning output
    // row nextOutRow_ + i.
    greySums_.erase(greySums_.begin() + static_cast<std::ptrdiff_t>(slot));
    alphaSums_.erase(alphaSums_.begin() + static_cast<std::ptrdiff_t>(slot));
    ++nextOutRow_;
}

Picture toPicture(const ShadeImage& shades, const ConversionOptions& options) {
    const int rows = shades.rowCount();
    Picture picture(rows);
    const int threshold = std::clamp(options.threshold, 0, 255);
    // Inverted, a value is 255 minus the grey, lit below 256 - threshold, so
    // "grey at or above the threshold" lights.
    const int limit = options.invert ? 256 - threshold : threshold;
    // Floyd-Steinberg errors in sixteenths, for this row and the next (one
    // cell of margin on each side).
    std::vector<int> errorHere(kColumns + 2, 0);
    std::vector<int> errorNext(kColumns + 2, 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            const auto at = static_cast<std::size_t>(r * kColumns + c);
            const int a = shades.alpha[at];
            const int shade = options.invert ? 255 - shades.grey[at] : shades.grey[at];
            // Uncovered parts count as the unlit background whatever the mode.
            const int value = (shade * a + 255 * (255 - a) + 127) / 255;
            const auto cell = static_cast<std::size_t>(c + 1);
            if (a < 128) continue;  // transparent: never lit, diffuses nothing
            if (!options.dither) {
                picture.setLit(r, c, value < limit);
                continue;
            }
            const int wanted = value + (errorHere[cell] + 8) / 16;
            const bool lit = wanted < limit;
            picture.setLit(r, c, lit);
            // A lit cell stands for 0 and an unlit one for 255. Value 100 under limit 128 is lit
            // with error 100, so the right neighbour gains (700 + 8) / 16 = 44.
            const int error = wanted - (lit ? 0 : 255);
            errorHere[cell + 1] += error * 7;
            errorNext[cell - 1] += error * 3;
            errorNext[cell] += error * 5;
            errorNext[cell + 1] += error * 1;
        }
        // The next row's errors become current, and the old buffer must be zeroed before it
        // collects again.
        std::swap(errorHere, errorNext);
        std::fill(errorNext.begin(), errorNext.end(), 0);
    }
    return picture;
}

}  // namespace display_ctl::pictures
