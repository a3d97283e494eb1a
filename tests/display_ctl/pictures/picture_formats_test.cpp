// Images in every format come out at the right rows and columns: shapes of
// known size and place, made with the format libraries themselves; EXIF
// orientation; transparency; animated GIFs with their disposal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display_ctl/pictures/convert.h"
#include "tests/display_ctl/pictures/image_encoders.h"
#include "tests/display_ctl/pictures/picture_test_support.h"

namespace {

using namespace picture_images;
using picture_test::rectRows;
using picture_test::rowsOf;
using display_ctl::pictures::ConversionOptions;
using display_ctl::pictures::convertImage;

struct Encoding {
    const char* name;
    std::function<Bytes(const Image&)> encode;
};

std::vector<Encoding> encodings() {
    return {
        {"png", [](const Image& i) { return encodePng(i); }},
        {"png_interlaced", [](const Image& i) { return encodePng(i, true); }},
        {"jpeg", [](const Image& i) { return encodeJpeg(i); }},
        {"jpeg_progressive", [](const Image& i) { return encodeJpeg(i, 95, 0, true); }},
        {"webp", [](const Image& i) { return encodeWebp(i); }},
        {"bmp1", [](const Image& i) { return encodeBmp(i, 1); }},
        {"bmp4", [](const Image& i) { return encodeBmp(i, 4); }},
        {"bmp8", [](const Image& i) { return encodeBmp(i, 8); }},
        {"bmp24", [](const Image& i) { return encodeBmp(i, 24); }},
        {"bmp32", [](const Image& i) { return encodeBmp(i, 32); }},
        {"bmp24_top_down", [](const Image& i) { return encodeBmp(i, 24, true); }},
    };
}

struct ShapeCase {
    const char* name;
    int width, height;           // the image
    int x, y, w, h;              // its black rectangle
    int rows;                    // of the picture
    int x0, x1, y0, y1;          // the lit rectangle expected
};

// Sizes that scale down by 2, by 100, not at all, and up (nearest neighbour).
const ShapeCase kShapes[] = {
    {"halved", 48, 48, 12, 8, 12, 16, 24, 6, 12, 4, 12},
    {"one_to_one", 24, 10, 0, 2, 5, 3, 10, 0, 5, 2, 5},
    {"wide", 2400, 400, 1200, 200, 1200, 200, 4, 12, 24, 2, 4},
    {"enlarged", 12, 6, 3, 1, 6, 2, 12, 6, 18, 2, 6},
    {"tall", 48, 480, 0, 240, 24, 240, 240, 0, 12, 120, 240},
};

TEST(pictureFormats, ShapesLandOnTheirRowsAndColumnsInEveryFormat) {
    for (const Encoding& encoding : encodings()) {
        for (const ShapeCase& shape : kShapes) {
            SCOPED_TRACE(std::string(encoding.name) + " " + shape.name);
            Image image(shape.width, shape.height);
            image.fillRect(shape.x, shape.y, shape.w, shape.h, kBlack);
            EXPECT_EQ(rowsOf(convertImage(encoding.encode(image))),
                      rectRows(shape.rows, shape.x0, shape.x1, shape.y0, shape.y1));
        }
    }
}

TEST(pictureFormats, GifShapesLandOnTheirRowsAndColumns) {
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "plain");
        GifFrame frame = gifFrame(0, 0, 48, 40, GifColour::white);
        for (int y = 8; y < 24; ++y) {
            for (int x = 12; x < 24; ++x) frame.pixels[static_cast<std::size_t>(y * 48 + x)] = GifColour::black;
        }
        frame.interlaced = interlaced;
        EXPECT_EQ(rowsOf(convertImage(encodeGif(48, 40, {frame}))), rectRows(20, 6, 12, 4, 12));
    }
}

TEST(pictureFormats, GreysAverageOverTheArea) {
    // Black and white stripes one pixel wide average to mid grey: 127.5 is
    // below 128 (lit) only when rounded down; a threshold of 140 lights it,
    // 110 does not.
    Image image(96, 96);
    for (int x = 0; x < 96; x += 2) image.fillRect(x, 0, 1, 96, kBlack);
    const Bytes png = encodePng(image);
    EXPECT_EQ(rowsOf(convertImage(png, {.threshold = 140})), rectRows(24, 0, 24, 0, 24));
    EXPECT_EQ(rowsOf(convertImage(png, {.threshold = 110})), rectRows(24, 0, 0, 0, 0));
}

// ---------------------------------------------------------------------------
// EXIF orientation: the stored image has a black block in its top-left
// corner; shown upright, that corner is where the orientation puts it.

struct OrientationCase {
    int orientation;
    int rows;
    int x0, y0;  // the block's top-left cell after turning
    int side;
};

TEST(pictureFormats, JpegExifOrientationIsApplied) {
    // Stored 48 x 24, block 12 x 12: upright 48 x 24 (24 x 12 cells, block 6)
    // or 24 x 48 (24 x 48 cells, block 12).
    const OrientationCase cases[] = {
        {1, 12, 0, 0, 6},  {2, 12, 18, 0, 6}, {3, 12, 18, 6, 6},  {4, 12, 0, 6, 6},
        {5, 48, 0, 0, 12}, {6, 48, 12, 0, 12}, {7, 48, 12, 36, 12}, {8, 48, 0, 36, 12},
    };
    Image image(48, 24);
    image.fillRect(0, 0, 12, 12, kBlack);
    for (const OrientationCase& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        EXPECT_EQ(rowsOf(convertImage(encodeJpeg(image, 95, c.orientation))),
                  rectRows(c.rows, c.x0, c.x0 + c.side, c.y0, c.y0 + c.side));
    }
}

// ---------------------------------------------------------------------------
// Transparency: never lit, with or without invert and dither.

TEST(pictureFormats, TransparentPartsAreNeverLit) {
    // Left half transparent black, right half opaque white: plainly nothing
    // is lit; inverted, only the white half.
    Image image(48, 16);
    image.fillRect(0, 0, 24, 16, kClear);
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"png", encodePng(image)},
        {"webp", encodeWebp(image)},
    };
    GifFrame frame = gifFrame(0, 0, 48, 16, GifColour::white);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 24; ++x) frame.pixels[static_cast<std::size_t>(y * 48 + x)] = GifColour::clear;
    }
    const Bytes gif = encodeGif(48, 16, {frame});
    for (const auto& [name, bytes] : files) {
        for (const bool dither : {false, true}) {
            SCOPED_TRACE(std::string(name) + (dither ? " dithered" : ""));
            EXPECT_EQ(rowsOf(convertImage(bytes, {.dither = dither})), rectRows(8, 0, 0, 0, 0));
            EXPECT_EQ(rowsOf(convertImage(bytes, {.dither = dither, .invert = true})), rectRows(8, 12, 24, 0, 8));
            EXPECT_EQ(rowsOf(convertImage(bytes, {.threshold = 0, .invert = true})), rectRows(8, 12, 24, 0, 8));
        }
    }
    EXPECT_EQ(rowsOf(convertImage(gif, {.invert = true})), rectRows(8, 12, 24, 0, 8));
    EXPECT_EQ(rowsOf(convertImage(gif)), rectRows(8, 0, 0, 0, 0));
}

// ---------------------------------------------------------------------------
// Animated GIFs: each frame as it is shown, the previous frame's disposal
// applied, frames stacked with the first at the top.

std::vector<std::string> stacked(const std::vector<std::vector<std::string>>& frames) {
    std::vector<std::string> rows;
    for (const auto& frame : frames) rows.insert(rows.end(), frame.begin(), frame.end());
    return rows;
}

std::vector<std::string> blocks(std::initializer_list<int> firstColumns) {
    auto rows = rectRows(8, 0, 0, 0, 0);
    for (const int x0 : firstColumns) {
        for (auto& row : rows) row.replace(static_cast<std::size_t>(x0), 8, 8, '#');
    }
    return rows;
}

TEST(pictureFormats, AnimatedGifFramesAreStackedAsShown) {
    struct DisposalCase {
        const char* name;
        int firstDisposal;
        int secondDisposal;
        std::vector<std::vector<std::string>> shown;
    };
    // Frame 1 draws columns 0-7, frame 2 columns 8-15, frame 3 columns 16-23,
    // each an 8 x 8 black block on a 24 x 8 canvas that starts transparent.
    const DisposalCase cases[] = {
        {"keep", 1, 1, {blocks({0}), blocks({0, 8}), blocks({0, 8, 16})}},
        {"background", 2, 1, {blocks({0}), blocks({8}), blocks({8, 16})}},
        {"previous", 1, 3, {blocks({0}), blocks({0, 8}), blocks({0, 16})}},
        {"previous_first", 3, 2, {blocks({0}), blocks({8}), blocks({16})}},
        {"unspecified", 0, 0, {blocks({0}), blocks({0, 8}), blocks({0, 8, 16})}},
    };
    for (const DisposalCase& c : cases) {
        SCOPED_TRACE(c.name);
        GifFrame first = gifFrame(0, 0, 8, 8, GifColour::black);
        first.disposal = c.firstDisposal;
        GifFrame second = gifFrame(8, 0, 8, 8, GifColour::black);
        second.disposal = c.secondDisposal;
        const GifFrame third = gifFrame(16, 0, 8, 8, GifColour::black);
        EXPECT_EQ(rowsOf(convertImage(encodeGif(24, 8, {first, second, third}))), stacked(c.shown));
    }
}

TEST(pictureFormats, TransparentPixelsOfAFrameShowTheFrameBelow) {
    const GifFrame first = gifFrame(0, 0, 24, 8, GifColour::black);
    GifFrame second = gifFrame(0, 0, 24, 8, GifColour::white);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) second.pixels[static_cast<std::size_t>(y * 24 + x)] = GifColour::clear;
    }
    EXPECT_EQ(rowsOf(convertImage(encodeGif(24, 8, {first, second}))), stacked({blocks({0, 8, 16}), blocks({0})}));
}

TEST(pictureFormats, FramesOutsideTheCanvasAreClipped) {
    const GifFrame overhanging = gifFrame(16, 4, 16, 8, GifColour::black);
    EXPECT_EQ(rowsOf(convertImage(encodeGif(24, 8, {overhanging}))), rectRows(8, 16, 24, 4, 8));
    // A frame wholly outside, disposed of either way, leaves the canvas alone.
    for (const int disposal : {2, 3}) {
        SCOPED_TRACE("disposal " + std::to_string(disposal));
        GifFrame outside = gifFrame(30, 20, 6, 6, GifColour::black);
        outside.disposal = disposal;
        EXPECT_EQ(rowsOf(convertImage(encodeGif(24, 8, {gifFrame(0, 0, 8, 8, GifColour::black), outside,
                                                        gifFrame(8, 0, 8, 8, GifColour::black)}))),
                  stacked({blocks({0}), blocks({0}), blocks({0, 8})}));
    }
}

}  // namespace
