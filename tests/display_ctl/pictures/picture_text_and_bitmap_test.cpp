// Text to pictures (FreeType, one bit) and the bitmap file the player reads:
// the player's own reader finds exactly the lit pixels.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/bmp_reader.h"
#include "display_ctl/pictures/bitmap_file.h"
#include "display_ctl/pictures/convert.h"
#include "display_ctl/pictures/text_picture.h"
#include "tests/display_ctl/pictures/picture_test_support.h"

namespace {

using namespace display_ctl::pictures;
using picture_test::refusalOf;

Picture textPicture(std::string_view text, const TextOptions& options = {}) {
    const PictureResult result = renderText(text, options);
    EXPECT_TRUE(std::holds_alternative<Picture>(result)) << refusalOf(result);
    return std::holds_alternative<Picture>(result) ? std::get<Picture>(result) : Picture{};
}

// Lines of text: bands of the line's height with ink in them.
int inkedLines(const Picture& picture, int lineHeight) {
    int lines = 0;
    for (int top = 0; top < picture.rowCount(); top += lineHeight) {
        bool ink = false;
        for (int r = top; r < top + lineHeight && r < picture.rowCount(); ++r) ink = ink || picture.rowBits(r) != 0;
        lines += ink ? 1 : 0;
    }
    return lines;
}

TEST(pictureText, WrapsAtSpacesAndLineFeeds) {
    const int lineHeight = textPicture("H").rowCount();
    ASSERT_GE(lineHeight, 16);
    ASSERT_LE(lineHeight, 24);
    struct Case { const char* text; int lines; };
    // At 16 px, "Hi" fits in 24 columns and "Hi Hi" does not.
    const Case cases[] = {
        {"Hi", 1}, {"Hi Hi", 2}, {"Hi Hi Hi", 3}, {"Hi\nHi", 2}, {"Hi\r\nHi", 2}, {"  Hi", 1}, {"Hi\n\nHi", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Picture picture = textPicture(c.text);
        EXPECT_EQ(inkedLines(picture, lineHeight), c.lines);
    }
    EXPECT_EQ(textPicture("Hi\n\nHi").rowCount(), 3 * lineHeight);  // the empty line stays
}

TEST(pictureText, AWordWiderThanTheDisplayBreaksBetweenGlyphs) {
    const int lineHeight = textPicture("W").rowCount();
    // A bold W at 16 px is wider than half the display: one per line.
    const Picture picture = textPicture("WWWW");
    EXPECT_EQ(picture.rowCount(), 4 * lineHeight);
    EXPECT_EQ(inkedLines(picture, lineHeight), 4);
    // The same glyph on every line, at the same place.
    for (int r = 0; r < lineHeight; ++r) EXPECT_EQ(picture.rowBits(r), picture.rowBits(3 * lineHeight + r));
}

TEST(pictureText, GlyphsAreLitAndSmallerSizesFitMore) {
    const Picture big = textPicture("I");
    EXPECT_GT(big.litCount(), 20U);  // a solid bar of ink
    const Picture small = textPicture("Hi Hi", {.pixelSize = 8});
    EXPECT_EQ(inkedLines(small, small.rowCount()), 1);
    const Picture unicode = textPicture("\xC3\x84\xE2\x82\xAC");  // Ä€
    EXPECT_GT(unicode.litCount(), 0U);
    const Picture invalid = textPicture("\xFF\xFE");  // shown as replacement characters
    EXPECT_GT(invalid.litCount(), 0U);
}

TEST(pictureText, RefusesWhatItCannotShow) {
    struct Case { std::string text; TextOptions options; const char* reason; };
    const Case cases[] = {
        {"", {}, "no text"},
        {"Hi", {.pixelSize = 2}, "size"},
        {"Hi", {.pixelSize = 1000}, "size"},
        {"Hi", {.fontPath = "/nonexistent/font.ttf"}, "could not be loaded"},
        {std::string(kMaxTextBytes + 1, 'a'), {}, "longer than"},
        {std::string(30000, '\n'), {}, "more than 100000 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string reason = refusalOf(renderText(c.text, c.options));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// ---------------------------------------------------------------------------
// The bitmap file.

Picture patterned(int rows) {
    Picture picture(rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < kColumns; ++c) picture.setLit(r, c, (r * 7 + c * 3 + r * c) % 5 < 2 || c == r % kColumns);
    }
    return picture;
}

TEST(pictureBitmap, ThePlayersReaderFindsExactlyTheLitPixels) {
    for (const int rows : {1, 2, 7, 24, 100}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        const Picture picture = patterned(rows);
        const std::vector<std::uint8_t> file = bitmapFileBytes(picture);
        ASSERT_EQ(file.size(), kBitmapPixelOffset + 4U * static_cast<std::size_t>(rows));
        const auto headers = common::readBmpHeaders(file);
        ASSERT_TRUE(headers.has_value());
        EXPECT_EQ(common::checkBmp(headers->fileHeader, headers->infoHeader, 24, 1), common::PlayerFault::none);
        EXPECT_EQ(headers->fileHeader.pixelOffset, 62U);
        EXPECT_EQ(headers->fileHeader.infoSize, 40U);
        EXPECT_EQ(headers->infoHeader.width, 24);
        EXPECT_EQ(headers->infoHeader.height, rows);  // bottom-up
        EXPECT_EQ((std::vector<std::uint8_t>(file.begin() + 54, file.begin() + 62)),
                  (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));  // white, then black
        const common::BitmapPicture played = common::unpackBitmap(file, *headers);
        ASSERT_EQ(played.rowCount, rows);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < kColumns; ++c) EXPECT_EQ(played.isLit(r, c), picture.isLit(r, c)) << r << "," << c;
        }
    }
}

TEST(pictureBitmap, TheExampleBitmapComesBackByteForByte) {
    // The example the package ships is in the same layout: read as an image
    // (its black pixels lit) and written again, it is the same file.
    std::ifstream in(TESSALINE_EXAMPLES_DIR "/tessaline.bmp", std::ios::binary);
    const std::vector<std::uint8_t> example{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(example.empty());
    const PictureResult converted = convertImage(example);
    ASSERT_TRUE(std::holds_alternative<Picture>(converted)) << refusalOf(converted);
    EXPECT_EQ(bitmapFileBytes(std::get<Picture>(converted)), example);
}

TEST(pictureBitmap, AConvertedImageWrittenAndReadBackIsTheSamePicture) {
    const Picture picture = patterned(40);
    const PictureResult again = convertImage(bitmapFileBytes(picture));
    ASSERT_TRUE(std::holds_alternative<Picture>(again)) << refusalOf(again);
    EXPECT_EQ(std::get<Picture>(again), picture);
}

}  // namespace
