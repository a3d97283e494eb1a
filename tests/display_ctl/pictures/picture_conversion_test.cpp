// The pure parts of a conversion, without files: scaling shades to 24
// columns, threshold, dither and invert; the EXIF orientation reader.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "display_ctl/pictures/exif_orientation.h"
#include "display_ctl/pictures/shades.h"
#include "tests/display_ctl/pictures/picture_test_support.h"

namespace {

using namespace display_ctl::pictures;
using picture_test::rectRows;

ShadeImage uniform(int rows, std::uint8_t grey, std::uint8_t alpha = 255) {
    ShadeImage shades;
    shades.grey.assign(static_cast<std::size_t>(rows * kColumns), grey);
    shades.alpha.assign(static_cast<std::size_t>(rows * kColumns), alpha);
    return shades;
}

struct ThresholdCase {
    std::uint8_t grey;
    ConversionOptions options;
    bool lit;
};

TEST(pictureConversion, ThresholdAndInvertDecideEveryPixelAlike) {
    const ThresholdCase cases[] = {
        {127, {}, true},
        {128, {}, false},
        {0, {}, true},
        {255, {}, false},
        {199, {.threshold = 200}, true},
        {200, {.threshold = 200}, false},
        {0, {.threshold = 0}, false},  // nothing is below 0
        {128, {.invert = true}, true},  // at or above the threshold
        {127, {.invert = true}, false},
        {255, {.threshold = 255, .invert = true}, true},
        {0, {.threshold = 0, .invert = true}, true},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE("grey " + std::to_string(c.grey) + ", threshold " + std::to_string(c.options.threshold) +
                     (c.options.invert ? ", inverted" : ""));
        const Picture picture = toPicture(uniform(3, c.grey), c.options);
        EXPECT_EQ(picture.litCount(), c.lit ? 3U * kColumns : 0U);
    }
}

TEST(pictureConversion, DitherLightsAShareOfAUniformGrey) {
    // A uniform grey v lights about (255 - v) / 255 of the pixels; inverted,
    // about v / 255.
    for (const int grey : {16, 64, 100, 128, 160, 200, 240}) {
        for (const bool invert : {false, true}) {
            SCOPED_TRACE("grey " + std::to_string(grey) + (invert ? " inverted" : ""));
            const Picture picture = toPicture(uniform(400, static_cast<std::uint8_t>(grey)), {.dither = true, .invert = invert});
            const double share = static_cast<double>(picture.litCount()) / (400.0 * kColumns);
            const double expected = invert ? grey / 255.0 : (255 - grey) / 255.0;
            EXPECT_NEAR(share, expected, 0.02);
        }
    }
}

TEST(pictureConversion, DitherSpreadsRatherThanClumps) {
    // Mid grey alternates: no row of a 50 % grey is all lit or all dark.
    const Picture picture = toPicture(uniform(20, 128), {.dither = true});
    for (int r = 0; r < picture.rowCount(); ++r) {
        const int lit = std::popcount(picture.rowBits(r));
        EXPECT_GT(lit, 6) << "row " << r;
        EXPECT_LT(lit, 18) << "row " << r;
    }
}

TEST(pictureConversion, CellsCoveredLessThanHalfAreNeverLit) {
    for (const bool dither : {false, true}) {
        for (const bool invert : {false, true}) {
            SCOPED_TRACE(std::string(dither ? "dither" : "threshold") + (invert ? " inverted" : ""));
            EXPECT_EQ(toPicture(uniform(4, 0, 127), {.dither = dither, .invert = invert}).litCount(), 0U);
            EXPECT_EQ(toPicture(uniform(4, 255, 127), {.dither = dither, .invert = invert}).litCount(), 0U);
            EXPECT_EQ(toPicture(uniform(4, 0, 0), {.threshold = 255, .dither = dither, .invert = invert}).litCount(), 0U);
        }
    }
    // Covered more than half, a dark cell is still dark enough.
    EXPECT_EQ(toPicture(uniform(4, 0, 200), {}).litCount(), 4U * kColumns);
}

// ---------------------------------------------------------------------------
// The scaler.

ShadeImage scaled(int width, int height, const std::function<std::uint8_t(int, int)>& grey,
                  const std::function<std::uint8_t(int, int)>& alpha = {}) {
    ShadeImage shades;
    ShadeScaler scaler(width, height, static_cast<int>(rowsForImage(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))), shades);
    std::vector<std::uint8_t> g(static_cast<std::size_t>(width));
    std::vector<std::uint8_t> a(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            g[static_cast<std::size_t>(x)] = grey(x, y);
            a[static_cast<std::size_t>(x)] = alpha ? alpha(x, y) : 255;
        }
        scaler.addRow(g, alpha ? std::span<const std::uint8_t>(a) : std::span<const std::uint8_t>());
    }
    return shades;
}

TEST(pictureConversion, RowsKeepTheAspectRatio) {
    struct Case { std::uint64_t width, height, rows; };
    const Case cases[] = {{24, 1, 1}, {24, 100, 100}, {48, 10, 5}, {48, 11, 6}, {1000, 1, 1}, {1, 1, 24}, {6000, 4000, 16}, {7, 3, 10}};
    for (const Case& c : cases) EXPECT_EQ(rowsForImage(c.width, c.height), c.rows) << c.width << " x " << c.height;
}

TEST(pictureConversion, AreasAreAveragedAcrossUnevenCells) {
    // 25 columns into 24: every output cell takes parts of two source columns.
    // A vertical black line at source column 12 darkens cells 11 and 12 only.
    const ShadeImage shades = scaled(25, 25, [](int x, int) { return x == 12 ? 0 : 255; });
    ASSERT_EQ(shades.rowCount(), 24);
    for (int c = 0; c < kColumns; ++c) {
        const int grey = shades.grey[static_cast<std::size_t>(5 * kColumns + c)];
        if (c == 11 || c == 12) EXPECT_LT(grey, 255) << c;
        else EXPECT_EQ(grey, 255) << c;
    }
    // The line's darkness is conserved: one source column is 24/25 of a
    // cell, split over two.
    const int darkness = (255 - shades.grey[5 * kColumns + 11]) + (255 - shades.grey[5 * kColumns + 12]);
    EXPECT_NEAR(darkness, 255 * 24 / 25, 2);
}

TEST(pictureConversion, CoverageAndColourAreAveragedApart) {
    // Half of each cell transparent, the other half black: coverage 50 %,
    // colour black (not a grey mixed with the transparent pixels' colour).
    const ShadeImage shades = scaled(48, 48, [](int, int) { return 0; }, [](int x, int) { return x % 2 == 0 ? 255 : 0; });
    EXPECT_EQ(shades.grey[0], 0);
    EXPECT_NEAR(shades.alpha[0], 128, 1);
}

TEST(pictureConversion, NarrowImagesAreEnlargedByNearestNeighbour) {
    // A 3 x 2 checkerboard becomes blocks of 8 x 8, edges sharp.
    const ShadeImage shades = scaled(3, 2, [](int x, int y) { return (x + y) % 2 == 0 ? 0 : 255; });
    const Picture picture = toPicture(shades, {});
    std::vector<std::string> expected = rectRows(16, 0, 8, 0, 8);
    for (int y = 0; y < 8; ++y) expected[static_cast<std::size_t>(y)].replace(16, 8, 8, '#');
    for (int y = 8; y < 16; ++y) expected[static_cast<std::size_t>(y)].replace(8, 8, 8, '#');
    EXPECT_EQ(pictureRows(picture), expected);
}

// ---------------------------------------------------------------------------
// The EXIF orientation reader: a bounded parser of IFD0.

std::vector<std::uint8_t> exif(bool bigEndian, int orientation, std::uint32_t ifdOffset = 8, std::uint16_t type = 3) {
    auto u16 = [bigEndian](std::vector<std::uint8_t>& b, std::uint32_t v) {
        if (bigEndian) b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        else b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    };
    auto u32 = [&](std::vector<std::uint8_t>& b, std::uint32_t v) {
        if (bigEndian) { u16(b, v >> 16); u16(b, v & 0xFFFF); }
        else { u16(b, v & 0xFFFF); u16(b, v >> 16); }
    };
    std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
    b.insert(b.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'} : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(b, 42);
    u32(b, ifdOffset);
    u16(b, 2);
    u16(b, 0x010F);  // another tag first (Make)
    u16(b, 2);
    u32(b, 4);
    u32(b, 0);
    u16(b, 0x0112);
    u16(b, type);
    u32(b, 1);
    u16(b, static_cast<std::uint32_t>(orientation));
    u16(b, 0);
    u32(b, 0);
    return b;
}

TEST(pictureConversion, ExifOrientationIsReadInBothByteOrdersAndBounded) {
    for (const bool bigEndian : {false, true}) {
        for (int o = 1; o <= 8; ++o) EXPECT_EQ(exifOrientation(exif(bigEndian, o)), o);
        EXPECT_EQ(exifOrientation(exif(bigEndian, 9)), 1);
        EXPECT_EQ(exifOrientation(exif(bigEndian, 0)), 1);
        EXPECT_EQ(exifOrientation(exif(bigEndian, 6, 0xFFFFFFF0U)), 1);  // IFD outside the block
        EXPECT_EQ(exifOrientation(exif(bigEndian, 6, 8, 4)), 1);         // not a SHORT
    }
    auto cut = exif(false, 6);
    cut.resize(cut.size() - 14);  // the orientation entry cut off
    EXPECT_EQ(exifOrientation(cut), 1);
    EXPECT_EQ(exifOrientation({}), 1);
    auto notExif = exif(false, 6);
    notExif[0] = 'X';
    EXPECT_EQ(exifOrientation(notExif), 1);
}

}  // namespace
