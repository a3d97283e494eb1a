// The bitmap reader on hand-built files: every width, both row orders, both
// palette orders, the longer info headers, image size 0, files cut short,
// nonsense sizes, and the order of the header checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/bmp_reader.h"
#include "tests/common/lit_rows.h"
#include "tests/support/bmp_builder.h"

namespace common {
namespace {

using bmptest::BmpSpec;
using bmptest::buildBmp;
using bmptest::PaletteOrder;

// A picture whose rows all differ and which is not symmetric, so a flipped,
// shifted or mirrored reading shows.
std::vector<std::string> testPicture(int width, int height) {
    std::vector<std::string> rows;
    for (int r = 0; r < height; ++r) {
        std::string line;
        // '#' stands for a dark pixel. Row 0 at width 8 comes out as "#.#..#.#". The diagonal adds
        // pixels the formula leaves out: at row 3, column 3 the sum is 39, remainder 4, and c == r
        // alone makes it '#'.
        for (int c = 0; c < width; ++c) line += ((r * 7 + c * 3 + r * c) % 5 < 2 || c == r) ? '#' : '.';
        rows.push_back(line);
    }
    return rows;
}

BitmapPicture readPicture(const std::vector<std::uint8_t>& file) {
    const auto headers = readBmpHeaders(file);
    // EXPECT, because ASSERT macros work only in functions returning void. Missing headers thus
    // record a failure and give back an empty picture instead of dereferencing an empty optional.
    EXPECT_TRUE(headers.has_value());
    if (!headers) return {};
    // A fault here is recorded but does not stop the unpacking, so tests whose header is meant to
    // fail this check must call unpackBitmap themselves.
    EXPECT_EQ(checkBmp(headers->fileHeader, headers->infoHeader, 24, 1), PlayerFault::none);
    return unpackBitmap(file, *headers);
}

std::vector<std::string> padTo24(const std::vector<std::string>& rows) {
    std::vector<std::string> padded;
    // Rows may hold at most 24 characters: beyond that the unsigned subtraction wraps round to a
    // huge count and the string constructor throws.
    for (const auto& row : rows) padded.push_back(row + std::string(24 - row.size(), '.'));
    return padded;
}

// Rows as litRows gives them when nothing is lit: 24 columns, whatever the bitmap's own width.
std::vector<std::string> darkRows(int count) { return std::vector<std::string>(count, std::string(24, '.')); }

// ---------------------------------------------------------------------------
// Every width from 1 to 24, each in every layout: bottom-up and top-down,
// either palette order, each info header size, image size filled in or 0. The
// lit pixels are the picture's dark pixels.

class EveryWidth : public ::testing::TestWithParam<int> {};

TEST_P(EveryWidth, LightsExactlyTheDarkPixelsInEveryLayout) {
    const int width = GetParam();
    for (const bool topDown : {false, true}) {
        for (const PaletteOrder palette : {PaletteOrder::whiteFirst, PaletteOrder::blackFirst}) {
            for (const std::uint32_t infoSize : {40U, 108U, 124U}) {
                for (const bool imageSizeZero : {false, true}) {
                    // One width runs through 2 * 2 * 3 * 2 = 24 layouts inside a single test, so a
                    // failure has to carry the layout that caused it.
                    SCOPED_TRACE(::testing::Message()
                                 << (topDown ? "top-down" : "bottom-up") << ", "
                                 << (palette == PaletteOrder::whiteFirst ? "white first" : "black first") << ", info header "
                                 << infoSize << (imageSizeZero ? ", image size 0" : ""));
                    BmpSpec shape;
                    shape.width = width;
                    // A negative height is how a BMP header declares that the top row is stored
                    // first.
                    shape.height = topDown ? -7 : 7;
                    shape.picture = testPicture(width, 7);
                    shape.palette = palette;
                    shape.infoSize = infoSize;
                    // Otherwise the field stays unset and the builder fills it in. With 0 the
                    // reader has to work out the size of the pixel data from width and height.
                    if (imageSizeZero) shape.imageSize = 0;

                    const BitmapPicture picture = readPicture(buildBmp(shape));
                    EXPECT_EQ(picture.width, width);
                    EXPECT_EQ(picture.rowCount, 7);
                    // The expectation is the same for all layouts: the picture is given top row
                    // first, and neither storage order nor palette order may show in the result.
                    EXPECT_EQ(litRows(picture), padTo24(shape.picture));
                }
            }
        }
    }
}

// The end of Range is exclusive, so the last width is 24.
INSTANTIATE_TEST_SUITE_P(Widths, EveryWidth, ::testing::Range(1, 25));

// ---------------------------------------------------------------------------
// The classic layout gives exactly what the straightforward reading of it
// gives: image-size bytes from byte 62, the first width/8 bytes of every 4-byte
// unit unpacked most significant bit first, rows from height - 1 down to 0,
// lit where the bit equals the "on" value taken from bytes 54..57.

std::vector<std::string> classicReading(const std::vector<std::uint8_t>& file, int len) {
    // Serves as an independent second reading to compare unpackBitmap with. It needs a 40-byte
    // info header, a positive height, an image size that covers all rows and a width of 8, 16 or
    // 24; the headers are used without a check.
    const auto headers = readBmpHeaders(file);
    const int width = headers->infoHeader.width;
    const int height = headers->infoHeader.height;
    const auto imageSize = static_cast<int>(headers->infoHeader.imageSize);
    const int rowBytes = width / 8;
    std::vector<std::uint8_t> bits;
    for (int i = 0; i < imageSize; ++i) {
        // Skips the padding of each 4-byte unit. Width 8 keeps byte 0 of every four, width 24
        // keeps bytes 0 to 2. A width of 32 would give a remainder of 0 and skip everything.
        if (i % 4 >= rowBytes % 4) continue;
        for (int b = 7; b >= 0; --b) bits.push_back(static_cast<std::uint8_t>((file[62 + i] >> b) & 1));
    }
    const auto& entry = headers->infoHeader.firstPaletteEntry;
    // The first palette entry is the colour of bit 0. If any of its bytes is set, bit 0 is light
    // and the dark pixels are the 1 bits; if it is all zero, bit 0 is black and is the one to
    // light.
    const std::uint8_t onValue = (entry[0] | entry[1] | entry[2] | entry[3]) != 0 ? 1 : 0;
    std::vector<std::string> rows;
    // The bottom row is stored first, so counting down yields the top row first. Padding is
    // already gone, so row r starts at bit width * r: row 9 of a 16-wide bitmap starts at bit 144.
    for (int r = height - 1; r >= 0; --r) {
        std::string line;
        // The width test comes first, so columns past the bitmap never index the bits; at() throws
        // should the image size cover too few rows.
        for (int c = 0; c < len; ++c) line += (c < width && bits.at(width * r + c) == onValue) ? '#' : '.';
        rows.push_back(line);
    }
    return rows;
}

using ClassicCase = std::tuple<int /*width*/, int /*height*/, PaletteOrder>;

class ClassicLayout : public ::testing::TestWithParam<ClassicCase> {};

TEST_P(ClassicLayout, GivesTheClassicRows) {
    const auto [width, height, palette] = GetParam();
    BmpSpec shape;
    shape.width = width;
    shape.height = height;
    shape.picture = testPicture(width, height);
    shape.palette = palette;
    const auto file = buildBmp(shape);
    // Guards what classicReading takes for granted: pixels start at 14 + 40 + 8 = 62, and rows of
    // 1, 2 or 3 bytes are all padded to 4. If the builder laid the file out differently, the
    // comparison would mean nothing.
    ASSERT_EQ(file.size(), 62U + 4U * static_cast<unsigned>(height));

    EXPECT_EQ(litRows(readPicture(file)), classicReading(file, 24));
}

// 3 widths, 3 heights and 2 palette orders make 18 cases. Only widths divisible by 8 fit, since
// classicReading counts whole bytes per row.
INSTANTIATE_TEST_SUITE_P(WidthsOf8, ClassicLayout,
                         ::testing::Combine(::testing::Values(8, 16, 24), ::testing::Values(1, 10, 33),
                                            ::testing::Values(PaletteOrder::whiteFirst, PaletteOrder::blackFirst)));

// A plain TEST runs in the suite ClassicLayout itself; the parameterized cases above carry the
// prefix WidthsOf8/, so the two do not mix.
TEST(ClassicLayout, SixteenWideLeavesColumns16To23Dark) {
    BmpSpec shape;
    shape.width = 16;
    shape.height = 10;
    // Every source pixel is dark, so the expected rows change from '#' to '.' exactly at the
    // bitmap's width.
    shape.picture = std::vector<std::string>(10, std::string(16, '#'));
    const BitmapPicture picture = readPicture(buildBmp(shape));
    ASSERT_EQ(picture.rowCount, 10);
    EXPECT_EQ(litRows(picture), std::vector<std::string>(10, std::string(16, '#') + std::string(8, '.')));
}

// ---------------------------------------------------------------------------
// The header checks, in their order.

struct CheckCase {
    // Becomes the last part of the test's name through the lambda at the instantiation, so it must
    // be unique there and made of letters, digits and underscores.
    std::string name;
    std::array<char, 2> signature;
    std::int32_t width;
    std::uint16_t bitsPerPixel;
    PlayerFault expected;
};

class HeaderChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(HeaderChecks, FirstFailingCheckWins) {
    const CheckCase& c = GetParam();
    BmpSpec shape;
    shape.signature = c.signature;
    // Sets the header field alone, so a width such as INT32_MAX needs no picture of that size.
    shape.widthField = c.width;
    shape.bitsPerPixel = c.bitsPerPixel;
    const auto headers = readBmpHeaders(buildBmp(shape));
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(checkBmp(headers->fileHeader, headers->infoHeader, 24, 1), c.expected);
}

// Cases with several faults pin the order. "MB" with width 25 and depth 8 fails all three checks
// and must report the signature; "BM" with the same width and depth must report the width. Zero
// and negative widths pass, because only a width above the limit is refused; OddSizes covers what
// unpacking makes of them.
INSTANTIATE_TEST_SUITE_P(
    Order, HeaderChecks,
    ::testing::Values(CheckCase{"Accepted24", {'B', 'M'}, 24, 1, PlayerFault::none},
                      CheckCase{"AcceptedWidth1", {'B', 'M'}, 1, 1, PlayerFault::none},
                      CheckCase{"AcceptedWidthZero", {'B', 'M'}, 0, 1, PlayerFault::none},
                      CheckCase{"AcceptedNegativeWidth", {'B', 'M'}, -5, 1, PlayerFault::none},
                      CheckCase{"SignatureBA", {'B', 'A'}, 24, 1, PlayerFault::bitmapNotBmp},
                      CheckCase{"SignatureBeforeWidth", {'M', 'B'}, 25, 8, PlayerFault::bitmapNotBmp},
                      CheckCase{"Width25", {'B', 'M'}, 25, 1, PlayerFault::bitmapTooWide},
                      CheckCase{"WidthHuge", {'B', 'M'}, INT32_MAX, 1, PlayerFault::bitmapTooWide},
                      CheckCase{"WidthBeforeDepth", {'B', 'M'}, 25, 8, PlayerFault::bitmapTooWide},
                      CheckCase{"EightBit", {'B', 'M'}, 24, 8, PlayerFault::bitmapWrongDepth},
                      CheckCase{"TwentyFourBit", {'B', 'M'}, 13, 24, PlayerFault::bitmapWrongDepth},
                      CheckCase{"ZeroBit", {'B', 'M'}, 8, 0, PlayerFault::bitmapWrongDepth}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(HeaderChecks, WidthIsComparedWithTheGivenLength) {
    BmpSpec shape;
    shape.width = 16;
    const auto headers = readBmpHeaders(buildBmp(shape));
    // The limit is inclusive: width 16 passes for length 16 and fails for 15. The last argument is
    // the depth wanted, so asking for 8 refuses this one-bit file.
    EXPECT_EQ(checkBmp(headers->fileHeader, headers->infoHeader, 16, 1), PlayerFault::none);
    EXPECT_EQ(checkBmp(headers->fileHeader, headers->infoHeader, 15, 1), PlayerFault::bitmapTooWide);
    EXPECT_EQ(checkBmp(headers->fileHeader, headers->infoHeader, 16, 8), PlayerFault::bitmapWrongDepth);
}

TEST(ReadBmpHeaders, NeedsFiftyEightBytes) {
    const auto file = buildBmp(BmpSpec{});
    // 58 bytes are the 14 of the file header, the 40 of the classic info header and 4 for the
    // first palette entry. The sizes tried include the ends of those parts (14, 54) and one byte
    // short of the whole (57).
    for (std::size_t size : {0, 1, 2, 14, 18, 54, 57}) {
        EXPECT_FALSE(readBmpHeaders(std::span(file).first(size)).has_value()) << size << " bytes";
    }
    // Exactly 58 is enough: no second palette entry and no pixel data are needed to read the
    // headers.
    EXPECT_TRUE(readBmpHeaders(std::span(file).first(58)).has_value());
}

TEST(ReadBmpHeaders, TakesEveryFieldLittleEndian) {
    // Multi-byte fields hold differing bytes or negative numbers, so a swapped byte order or a
    // lost sign shows. The closing 0xEE lies past the 58 bytes and must not turn up in the palette
    // entry.
    const std::vector<std::uint8_t> file{
        'B',  'M',  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x3E, 0x00, 0x00, 0x00,  // file header
        0x28, 0x00, 0x00, 0x00,                                                              // info size
        0xF4, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,              // width..depth
        0x11, 0x00, 0x00, 0x00, 0x22, 0x33, 0x00, 0x00, 0x13, 0x0B, 0x00, 0x00,              // compression..x
        0xEC, 0xF4, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,              // y..important
        0xAA, 0xBB, 0xCC, 0xDD, 0xEE};                                                       // palette entry 0
    const auto headers = readBmpHeaders(file);
    ASSERT_TRUE(headers.has_value());
    const bmpFileHeader& fh = headers->fileHeader;
    EXPECT_EQ(fh.signature, (std::array<char, 2>{'B', 'M'}));
    // Bytes 01 02 03 04 with the lowest first.
    EXPECT_EQ(fh.fileSize, 0x04030201U);
    EXPECT_EQ(fh.reserved1, 0x0605);
    EXPECT_EQ(fh.reserved2, 0x0807);
    EXPECT_EQ(fh.pixelOffset, 62U);
    EXPECT_EQ(fh.infoSize, 40U);
    const bmpInfoHeader& ih = headers->infoHeader;
    // F4 FF FF FF is 0xFFFFFFF4, which is -12 only if read as signed; the y resolution below tests
    // the same with -2836.
    EXPECT_EQ(ih.width, -12);
    EXPECT_EQ(ih.height, 10000);
    EXPECT_EQ(ih.planes, 1);
    EXPECT_EQ(ih.bitsPerPixel, 1);
    EXPECT_EQ(ih.compression, 0x11U);
    EXPECT_EQ(ih.imageSize, 0x3322U);
    EXPECT_EQ(ih.xPixelsPerMeter, 2835);
    EXPECT_EQ(ih.yPixelsPerMeter, -2836);
    EXPECT_EQ(ih.colorsUsed, 2U);
    EXPECT_EQ(ih.colorsImportant, 3U);
    EXPECT_EQ(ih.firstPaletteEntry, (std::array<std::uint8_t, 4>{0xAA, 0xBB, 0xCC, 0xDD}));
}

// ---------------------------------------------------------------------------
// Files shorter than their headers declare: what is there is shown, what is
// missing is dark, and nothing outside the file is read (the sanitizer build
// proves the last part).

TEST(ShortFiles, BottomUpRowsPresentAreShownAndTheRestIsDark) {
    BmpSpec shape;
    shape.width = 24;
    shape.height = 10;
    shape.picture = std::vector<std::string>(10, std::string(24, '#'));
    shape.truncateTo = 62 + 4 * 3 + 2;  // stored rows 0..2 whole, row 3 has 16 pixels
    const BitmapPicture picture = readPicture(buildBmp(shape));
    ASSERT_EQ(picture.rowCount, 10);
    // Stored row 0 is the bottom one, so the missing rows 4 to 9 are the six at the top. Below
    // them come the partial row and then the three whole ones.
    auto expected = darkRows(6);
    expected.push_back(std::string(16, '#') + std::string(8, '.'));
    for (int i = 0; i < 3; ++i) expected.push_back(std::string(24, '#'));
    EXPECT_EQ(litRows(picture), expected);
}

TEST(ShortFiles, TopDownRowsPresentAreShownAndTheRestIsDark) {
    BmpSpec shape;
    shape.width = 13;
    shape.height = -6;
    shape.picture = std::vector<std::string>(6, std::string(13, '#'));
    shape.infoSize = 124;
    // Pixels start at 146 here, not at 62, so the long header must be counted in for the cut to
    // fall where expected. The 8 pixels of row 2 are one byte; its other 5 are missing and read
    // dark.
    shape.truncateTo = 14 + 124 + 8 + 4 * 2 + 1;  // rows 0..1 whole, row 2 has 8 pixels
    const BitmapPicture picture = readPicture(buildBmp(shape));
    ASSERT_EQ(picture.rowCount, 6);
    std::vector<std::string> expected(2, std::string(13, '#') + std::string(11, '.'));
    expected.push_back(std::string(8, '#') + std::string(16, '.'));
    for (const auto& row : darkRows(3)) expected.push_back(row);
    EXPECT_EQ(litRows(picture), expected);
}

TEST(ShortFiles, HeadersOnlyGiveDarkRowsWithEitherPalette) {
    // Both orders matter: with black first a 0 bit is a lit pixel, so a reader that took missing
    // bytes for zeros would light the whole picture.
    for (PaletteOrder palette : {PaletteOrder::whiteFirst, PaletteOrder::blackFirst}) {
        BmpSpec shape;
        shape.height = 4;
        shape.picture = std::vector<std::string>(4, std::string(24, '#'));
        shape.palette = palette;
        // Ends right after the first palette entry: just enough for readBmpHeaders, with no pixel
        // left.
        shape.truncateTo = 58;
        EXPECT_EQ(litRows(readPicture(buildBmp(shape))), darkRows(4));
    }
}

TEST(ShortFiles, LongHeaderCutBeforeItsPaletteReadsDark) {
    BmpSpec shape;
    shape.infoSize = 108;
    shape.height = 3;
    shape.picture = std::vector<std::string>(3, std::string(24, '#'));
    // Past the 58 bytes the headers need, but short of byte 14 + 108 = 122, where this header's
    // palette begins. Neither palette nor pixels are there.
    shape.truncateTo = 100;
    EXPECT_EQ(litRows(readPicture(buildBmp(shape))), darkRows(3));
}

TEST(ShortFiles, ImageSizeSmallerThanTheRowsLeavesTheRestDark) {
    BmpSpec shape;
    shape.height = 4;
    shape.picture = std::vector<std::string>(4, std::string(24, '#'));
    // The file still holds all four rows; here it is the declared size of 8 bytes, at 4 per row,
    // that ends the pixel data. Rows are stored bottom-up, so the first two are the lowest.
    shape.imageSize = 8;  // the two bottom rows
    auto expected = darkRows(2);
    expected.push_back(std::string(24, '#'));
    expected.push_back(std::string(24, '#'));
    EXPECT_EQ(litRows(readPicture(buildBmp(shape))), expected);
}

// ---------------------------------------------------------------------------
// Tall bitmaps.

TEST(TallBitmaps, TwentyFourByThousandGivesAllRowsInOrder) {
    BmpSpec shape;
    shape.width = 24;
    shape.height = 1000;
    shape.picture = testPicture(24, 1000);
    const BitmapPicture picture = readPicture(buildBmp(shape));
    ASSERT_EQ(picture.rowCount, 1000);
    EXPECT_EQ(litRows(picture), shape.picture);
    // Four per row, the padded row size: the picture keeps its pixels packed. One element per
    // pixel would make 24000.
    EXPECT_EQ(picture.pixels.size(), 4000U);
}

TEST(TallBitmaps, TwentyFourByThousandCutShortReadsDarkBeyondTheEnd) {
    BmpSpec shape;
    shape.width = 24;
    // Stored top-down, so the 400 rows left by the cut are the first ones and the dark rows follow
    // them, the reverse of the bottom-up case.
    shape.height = -1000;
    shape.picture = testPicture(24, 1000);
    shape.truncateTo = 62 + 4 * 400;
    const BitmapPicture picture = readPicture(buildBmp(shape));
    ASSERT_EQ(picture.rowCount, 1000);
    auto expected = std::vector<std::string>(shape.picture.begin(), shape.picture.begin() + 400);
    for (const auto& row : darkRows(600)) expected.push_back(row);
    EXPECT_EQ(litRows(picture), expected);
}

// ---------------------------------------------------------------------------
// Sizes and offsets that make no sense.

struct OddCase {
    std::string name;
    std::int32_t width;
    std::int32_t height;
    // nullopt leaves the image size to the builder; a value goes into the header as it is, true or
    // not.
    std::optional<std::uint32_t> imageSize;
    // The rows the reader must report: the height without its sign. INT32_MIN has no positive
    // counterpart in 32 bits, so INT32_MAX is expected for it.
    int rowCount;
    // The width the reader must report: 0 for a zero or negative width, otherwise the header's
    // own, however large.
    int pictureWidth;
};

class OddSizes : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddSizes, StayWithinTheFileAndShowNothingMadeUp) {
    const OddCase& c = GetParam();
    BmpSpec shape;
    shape.height = 2;  // the file holds two rows whatever the header says
    shape.picture = std::vector<std::string>(2, std::string(24, '#'));
    shape.imageSize = c.imageSize;
    shape.widthField = c.width;
    shape.heightField = c.height;
    const auto file = buildBmp(shape);
    const auto headers = readBmpHeaders(file);
    ASSERT_TRUE(headers.has_value());
    // Not through readPicture: its check refuses widths above 24, and HugeWidthAndHeight would
    // fail there before anything was unpacked.
    const BitmapPicture picture = unpackBitmap(file, *headers);
    EXPECT_EQ(picture.rowCount, c.rowCount);
    EXPECT_EQ(picture.width, c.pictureWidth);
    // Memory must follow the file and not the header: a declared height of INT32_MAX may not lead
    // to storage for that many rows.
    EXPECT_LE(picture.pixels.size(), file.size());
    // Samples the first, middle and last rows, as walking INT32_MAX of them would take far too
    // long. With a row count of 0 the last two become -2 and -1, which the test below counts as
    // outside.
    for (int r : {0, 1, c.rowCount / 2, c.rowCount - 2, c.rowCount - 1}) {
        for (int col = -1; col <= 25; ++col) {
            // Asserts darkness right of the picture and outside its rows. For a picture of width 0
            // that takes in columns 0 to 25 of each sampled row.
            if (col >= c.pictureWidth || r < 0 || r >= c.rowCount) {
                EXPECT_FALSE(picture.isLit(r, col)) << "row " << r << " column " << col;
            }
        }
    }
    EXPECT_FALSE(picture.isLit(-1, 0));
    EXPECT_FALSE(picture.isLit(c.rowCount, 0));
}

// The large values aim at arithmetic: INT32_MAX times INT32_MAX does not fit in 32 bits, and an
// image size of 0xFFFFFFFF reaches far beyond a file that holds two rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, OddSizes,
    ::testing::Values(OddCase{"WidthZero", 0, 3, std::nullopt, 3, 0},
                      OddCase{"WidthNegative", -8, 3, std::nullopt, 3, 0},
                      OddCase{"WidthMinimum", INT32_MIN, -4, std::nullopt, 4, 0},
                      OddCase{"HeightZero", 24, 0, std::nullopt, 0, 24},
                      OddCase{"HeightMaximum", 24, INT32_MAX, 0xFFFFFFFFU, INT32_MAX, 24},
                      OddCase{"HeightMinimum", 24, INT32_MIN, 0U, INT32_MAX, 24},
                      OddCase{"HugeImageSize", 24, 5, 0xFFFFFFFFU, 5, 24},
                      OddCase{"HugeWidthAndHeight", INT32_MAX, INT32_MAX, 0U, INT32_MAX, INT32_MAX}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(OddSizes, NegativeWidthRowsAreAllDark) {
    BmpSpec shape;
    // Gets through the check in readPicture because a negative width is not above 24. The three
    // rows still count; they just hold no pixel to light.
    shape.width = -24;
    shape.height = 3;
    const BitmapPicture picture = readPicture(buildBmp(shape));
    EXPECT_EQ(picture.rowCount, 3);
    EXPECT_EQ(litRows(picture), darkRows(3));
}

TEST(OddSizes, TallHeightOverATinyFileKeepsTheLastRowsAtTheBottom) {
    BmpSpec shape;
    shape.height = 2;
    shape.picture = {"#.......................", ".#......................"};
    // The file has two stored rows and the header claims 1000. Bottom-up storage makes them rows
    // 999 and 998, so the picture's first line is expected at 998 and its second at 999.
    shape.heightField = 1000;
    const BitmapPicture picture = readPicture(buildBmp(shape));
    ASSERT_EQ(picture.rowCount, 1000);
    EXPECT_TRUE(picture.isLit(998, 0));
    EXPECT_TRUE(picture.isLit(999, 1));
    const auto rows = litRows(picture);
    // The 1000 - 2 = 998 rows above have no data and must stay dark.
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 998), darkRows(998));
}

struct OffsetCase {
    std::string name;
    std::uint32_t infoSize;
    std::uint32_t gap;
    // nullopt leaves the builder's own offset; a value replaces it in the header.
    std::optional<std::uint32_t> pixelOffset;
    bool shown;  // false: every pixel reads dark
};

class PixelOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(PixelOffsets, PixelsAreFoundWhereTheFileSays) {
    const OffsetCase& c = GetParam();
    BmpSpec shape;
    shape.width = 13;
    shape.height = 5;
    shape.picture = testPicture(13, 5);
    shape.infoSize = c.infoSize;
    shape.gapBeforePixels = c.gap;
    shape.pixelOffset = c.pixelOffset;
    const auto expected = c.shown ? padTo24(shape.picture) : darkRows(5);
    EXPECT_EQ(litRows(readPicture(buildBmp(shape))), expected);
}

// Offsets 0 and 20 point into the headers, so the pixels are taken from right after the palette,
// at 62 and at 14 + 108 + 8 = 130. 5000 is past the end of this small file, and 0xFFFFFFFF would
// wrap if anything were added to it in 32 bits; both must read dark rather than fall back.
INSTANTIATE_TEST_SUITE_P(Cases, PixelOffsets,
                         ::testing::Values(OffsetCase{"Classic", 40, 0, std::nullopt, true},
                                           OffsetCase{"GapAfterPalette", 40, 70, std::nullopt, true},
                                           OffsetCase{"GapAfterLongHeader", 124, 10, std::nullopt, true},
                                           OffsetCase{"ZeroMeansAfterPalette", 40, 0, 0U, true},
                                           OffsetCase{"IntoHeaderMeansAfterPalette", 108, 0, 20U, true},
                                           OffsetCase{"BeyondTheFile", 40, 0, 5000U, false},
                                           OffsetCase{"FarBeyondTheFile", 40, 0, 0xFFFFFFFFU, false}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(PixelOffsets, UnknownInfoSizeTakesThePaletteFromByte54) {
    BmpSpec shape;
    shape.width = 8;
    shape.height = 2;
    shape.picture = {"##......", "......##"};
    auto file = buildBmp(shape);
    // Taken at its word, 64 would put the palette at byte 78, past the end of this 70-byte file.
    // The pixel offset still says 62, so just the palette's place is in question.
    file[14] = 64;  // an info size we do not know; everything else is classic
    EXPECT_EQ(litRows(readPicture(file)), padTo24(shape.picture));
}

TEST(PixelOffsets, OneColourPaletteWithOffsetZero) {
    BmpSpec shape;
    shape.width = 8;
    shape.height = 1;
    shape.picture = {"#.#....."};
    // Makes the reader work out where the pixels start; the builder's own offset would still point
    // behind two palette entries once one is removed below.
    shape.pixelOffset = 0;
    auto file = buildBmp(shape);
    file[46] = 1;                                           // one colour used: pixels follow at 58
    // The file is now 62 bytes long with its pixels at 54 + 4 = 58. A reader that counted on two
    // palette entries would look at 62, find nothing and show a dark row.
    file.erase(file.begin() + 58, file.begin() + 62);      // drop the second palette entry
    EXPECT_EQ(litRows(readPicture(file)), padTo24(shape.picture));
}

}  // namespace
}  // namespace common
