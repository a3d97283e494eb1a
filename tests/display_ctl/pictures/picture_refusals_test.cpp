// Every refusal: too large a file, too many pixels by the headers, too many
// frames or rows, RLE bitmaps, files cut short or damaged in each format, an
// unknown format. Each is a reason, never a crash or an exception.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "display_ctl/pictures/convert.h"
#include "tests/display_ctl/pictures/image_encoders.h"
#include "tests/display_ctl/pictures/picture_test_support.h"

namespace {

using namespace picture_images;
using picture_test::refusalOf;
using display_ctl::pictures::convertImage;

// Bit by bit, without a table, the reflected CRC-32 that PNG uses: it starts from all ones and is
// inverted at the end. pngClaiming needs it to reseal a header it has altered.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0U - (crc & 1U) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is folded in only for a 1 bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    return ~crc;
}

// Overwrites four existing bytes, highest first: 10000 (0x2710) becomes 00 00 27 10. The vector is
// not grown, so at + 4 must lie within it.
void putBigEndian(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A small PNG whose header claims another size (the CRC made right).
Bytes pngClaiming(std::uint32_t width, std::uint32_t height) {
    Bytes png = encodePng(Image(4, 4));
    // The 8-byte signature, the chunk length and the type "IHDR" come first, so width starts at
    // byte 16 and height at byte 20.
    putBigEndian(png, 16, width);
    putBigEndian(png, 20, height);
    // A PNG chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from byte
    // 12, stored right after them at 29. With a stale CRC the file could be refused as damaged
    // before its size counted.
    putBigEndian(png, 29, crc32(&png[12], 17));
    return png;
}

// A small JPEG whose frame header claims another size.
Bytes jpegClaiming(std::uint16_t width, std::uint16_t height) {
    Bytes jpeg = encodeJpeg(Image(8, 8));
    // Starts behind the two SOI bytes; the bound keeps i + 8, the last byte written, inside the
    // file.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        // FF C0 opens a baseline frame header, which is why the image is encoded without the
        // progressive option. Two length bytes and one precision byte follow, then height before
        // width, both big-endian.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

// A lossless WebP whose header claims 16384 x 16384.
Bytes webpClaimingLargest() {
    Bytes webp = encodeWebp(Image(2, 2));
    // After "RIFF" size "WEBP" "VP8L" size and the 0x2f signature: 14 bits of
    // width - 1, 14 of height - 1.
    webp[21] = 0xFF;
    // Byte 22 is shared: its low six bits end the width and its top two begin the height.
    webp[22] = static_cast<std::uint8_t>(0x3F | (webp[22] & 0xC0) | 0xC0);
    webp[23] = 0xFF;
    // Only the low four bits belong to the height; the upper four hold the alpha flag and the
    // version, which must survive.
    webp[24] = static_cast<std::uint8_t>((webp[24] & 0xF0) | 0x0F);
    return webp;
}

// A lossless WebP whose header claims width x height (its data is 2 x 2).
Bytes webpLosslessClaiming(std::uint32_t width, std::uint32_t height) {
    // Width and height must be 1 to 16384, since each is stored less one in 14 bits; 4000 is
    // stored as 3999.
    Bytes webp = encodeWebp(Image(2, 2));
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(webp[21 + static_cast<std::size_t>(i)]) << (8 * i);
    // Keeps the alpha flag and version in the top four bits and replaces the 28 size bits below
    // them.
    bits = (bits & 0xF0000000U) | (width - 1) | (height - 1) << 14;
    for (int i = 0; i < 4; ++i) webp[21 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return webp;
}

// Patches the little-endian size fields of the info header, width at byte 18 and height at 22. A
// negative height marks a top-down bitmap; the cast to unsigned keeps its two's complement bits,
// so -5001 is written as 0xFFFFEC77.
Bytes bmpClaiming(std::int32_t width, std::int32_t height) {
    Bytes bmp = encodeBmp(Image(4, 4), 24);
    for (int i = 0; i < 4; ++i) {
        bmp[18 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (8 * i));
        bmp[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (8 * i));
    }
    return bmp;
}

// Takes its own copy, so the caller's file stays whole. In the files cut here the leading headers
// survive and the loss falls in the data behind them.
Bytes cutInHalf(Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// A picture with detail everywhere, so that every byte of the file matters.
Image busyImage() {
    Image image(64, 64);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The casts keep the low eight bits, so the values wrap many times over the image and
            // neighbouring pixels differ.
            image.at(x, y) = {static_cast<std::uint8_t>(x * 37 + y * 11), static_cast<std::uint8_t>(x * y), static_cast<std::uint8_t>(y * 53), 255};
        }
    }
    return image;
}

// Identical black frames at the canvas origin, each with the default disposal (keep).
std::vector<GifFrame> framesOf(int count, int width, int height) {
    return std::vector<GifFrame>(static_cast<std::size_t>(count), gifFrame(0, 0, width, height, GifColour::black));
}

// Frames of a single pixel keep the file small, so a case can reach a bound through the canvas
// size and frame count alone.
Bytes gifCanvasWithFrames(int canvasWidth, int canvasHeight, int frames) {
    return encodeGif(canvasWidth, canvasHeight, framesOf(frames, 1, 1));
}

// One file and the text its refusal must contain; matching a part leaves the rest of the wording
// free.
struct RefusalCase {
    const char* name;
    Bytes file;
    const char* reason;  // a part of the reason
};

// Builds each file so that it breaks the one bound or rule under test while staying within the
// others where it can; otherwise a different refusal could come first and hide it.
std::vector<RefusalCase> refusalCases() {
    Bytes rleBmp = encodeBmp(Image(8, 8), 8);
    // Byte 30 is the low byte of the compression field, 16 bytes into the info header that follows
    // the 14-byte file header.
    rleBmp[30] = 1;  // BI_RLE8
    Bytes rle4Bmp = encodeBmp(Image(8, 8), 4);
    rle4Bmp[30] = 2;
    Bytes oddDepthBmp = encodeBmp(Image(8, 8), 24);
    // Byte 28 is the low byte of the bits-per-pixel field; 7 is not a depth that BMP defines.
    oddDepthBmp[28] = 7;
    Bytes damagedPng = encodePng(busyImage());
    damagedPng[damagedPng.size() / 2] ^= 0x55;  // inside the image data: its CRC no longer matches
    Bytes damagedGif = encodeGif(8, 8, framesOf(1, 8, 8));
    damagedGif[damagedGif.size() - 10] = 0xFF;  // an LZW code size or block length that makes no sense
    Bytes damagedWebp = encodeWebp(busyImage());
    // Starting at byte 30 spares the container and size headers, so the file is still recognised
    // as WebP and fails in its compressed data.
    for (std::size_t i = 30; i < damagedWebp.size(); i += 7) damagedWebp[i] ^= 0xA5;
    Bytes noFrameJpeg = encodeJpeg(Image(8, 8));
    noFrameJpeg.resize(20);  // SOI and APP0 only

    std::vector<RefusalCase> cases;
    cases.push_back({"empty", {}, "empty file"});
    cases.push_back({"unknown", {'h', 'e', 'l', 'l', 'o'}, "not an image"});
    // One byte over the bound. The zeros are no image format either, so the expected reason also
    // shows that size is judged before format.
    cases.push_back({"too_large_file", Bytes(display_ctl::pictures::kMaxFileBytes + 1, 0), "larger than 32 MiB"});
    // 10000 x 5001 is 50,010,000 pixels, one line of 10,000 over the bound.
    cases.push_back({"png_too_many_pixels", pngClaiming(10000, 5001), "more than 50000000 pixels (10000 x 5001)"});
    // Only 70,000 pixels in all, so the width bound alone can refuse it.
    cases.push_back({"png_too_wide", pngClaiming(70000, 1), "wider than 65535 pixels (70000 x 1)"});
    // At 24 pixels wide each line is one row, giving 100,001 rows from about 2.4 million pixels.
    cases.push_back({"png_too_many_rows", pngClaiming(24, 100001), "more than 100000 rows"});
    cases.push_back({"jpeg_too_many_pixels", jpegClaiming(10000, 5001), "more than 50000000 pixels"});
    cases.push_back({"webp_too_many_pixels", webpClaimingLargest(), "more than 50000000 pixels (16384 x 16384)"});
    cases.push_back({"bmp_too_many_pixels", bmpClaiming(10000, -5001), "more than 50000000 pixels (10000 x 5001)"});
    cases.push_back({"gif_canvas_too_many_pixels", gifCanvasWithFrames(10000, 5001, 1), "more than 50000000 pixels"});
    // The canvas counts once per frame, although each frame here draws a single pixel: 51 x
    // 1,000,000 passes 50,000,000.
    cases.push_back({"gif_frames_sum_too_many_pixels", gifCanvasWithFrames(1000, 1000, 51), "pixels in all frames (1000 x 1000 x 51 frames so far)"});
    // A 1 x 1 canvas is enlarged to 24 rows, so 1,001 frames make 24,024 rows, well within the row
    // bound; the count decides.
    cases.push_back({"gif_too_many_frames", gifCanvasWithFrames(1, 1, 1001), "more than 1000 frames"});
    // 51 frames of 2,000 rows make 102,000 rows, but only 2,448,000 pixels.
    cases.push_back({"gif_too_many_rows", gifCanvasWithFrames(24, 2000, 51), "more than 100000 rows"});
    cases.push_back({"gif_frame_wider_than_canvas", picture_images::encodeWhiteGif(24, 1, 25, 1),
                     "a GIF frame larger than its canvas (25 x 1 on 24 x 1)"});
    cases.push_back({"gif_frame_bomb", picture_images::encodeWhiteGif(24, 1, 65535, 65535),
                     "a GIF frame larger than its canvas (65535 x 65535 on 24 x 1)"});
    // 16,000,000 pixels pass the pixel bound, which leaves the decoder's memory bound to refuse
    // the file.
    cases.push_back({"webp_lossless_beyond_working_memory", webpLosslessClaiming(4000, 4000),
                     "a lossless WebP this large (4000 x 4000) needs more than 47 MiB to decode"});
    cases.push_back({"bmp_rle8", rleBmp, "RLE"});
    cases.push_back({"bmp_rle4", rle4Bmp, "RLE"});
    cases.push_back({"bmp_odd_depth", oddDepthBmp, "depth"});
    cases.push_back({"png_cut", cutInHalf(encodePng(busyImage())), "PNG could not be decoded"});
    cases.push_back({"png_damaged", damagedPng, "PNG could not be decoded"});
    cases.push_back({"jpeg_cut", cutInHalf(encodeJpeg(busyImage())), "JPEG could not be decoded"});
    cases.push_back({"jpeg_no_frame", noFrameJpeg, "JPEG could not be decoded"});
    // A progressive JPEG keeps every coefficient until its last scan: 5000 x
    // 5000 needs about 75 MiB, over the decoder's bound.
    cases.push_back({"jpeg_over_memory", encodeJpeg(Image(5000, 5000), 50, 0, true),
                     "this JPEG needs more than 47 MiB to decode (5000 x 5000, progressive"});
    cases.push_back({"gif_cut", cutInHalf(encodeGif(64, 64, framesOf(2, 64, 64))), "GIF could not be decoded"});
    cases.push_back({"gif_damaged", damagedGif, "GIF could not be decoded"});
    cases.push_back({"webp_cut", cutInHalf(encodeWebp(busyImage())), "WebP could not be decoded"});
    cases.push_back({"webp_damaged", damagedWebp, "WebP could not be decoded"});
    cases.push_back({"bmp_cut", cutInHalf(encodeBmp(busyImage(), 24)), "cut short"});
    // The "BM" mark gets it past format detection, so the reason comes from the bitmap reader and
    // not from the unknown format case.
    cases.push_back({"bmp_headers_only", Bytes{'B', 'M', 0, 0}, "not a bitmap"});
    return cases;
}

TEST(pictureRefusals, EachBoundAndFaultIsRefusedWithItsReason) {
    for (const RefusalCase& c : refusalCases()) {
        SCOPED_TRACE(c.name);
        const std::string reason = refusalOf(convertImage(c.file));
        // Streams the full reason on failure, so a mismatch shows which refusal came instead.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

TEST(pictureRefusals, TheLineNamesTheFileAndTheReason) {
    EXPECT_EQ(display_ctl::pictures::refusalLine("holiday.png", display_ctl::pictures::Refusal{"more than 50000000 pixels (10000 x 5001)"}),
              "holiday.png: more than 50000000 pixels (10000 x 5001)");
}

TEST(pictureRefusals, BoundsThemselvesAreAccepted) {
    // Exactly 1,000 frames and a picture of exactly the bounds convert.
    const auto frames = convertImage(gifCanvasWithFrames(24, 1, 1000));
    // ASSERT ends the test here on a refusal; std::get below would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<display_ctl::pictures::Picture>(frames)) << refusalOf(frames);
    EXPECT_EQ(std::get<display_ctl::pictures::Picture>(frames).rowCount(), 1000);
    // 24 pixels wide means no scaling, so 100,000 lines give exactly 100,000 rows.
    const auto tall = convertImage(encodePng(Image(24, 100000)));
    ASSERT_TRUE(std::holds_alternative<display_ctl::pictures::Picture>(tall)) << refusalOf(tall);
    EXPECT_EQ(std::get<display_ctl::pictures::Picture>(tall).rowCount(), 100000);
}

// A conversion is given up between rows or frames once its deadline has
// passed or its stop is asked, whatever the format, and says which.
TEST(pictureRefusals, AConversionPastItsDeadlineOrStoppedIsGivenUp) {
    // Scales by ten to 20 rows, so there are several points between rows at which to give up.
    Image image(240, 200);
    image.fillRect(0, 0, 120, 100, picture_images::kBlack);
    const std::vector<std::pair<std::string, Bytes>> files{
        {"PNG", encodePng(image)},           {"JPEG", encodeJpeg(image)},
        {"GIF", encodeGif(240, 200, framesOf(3, 240, 200))},
        {"WebP", encodeWebp(image)},         {"BMP", encodeBmp(image, 24)},
        {"interlaced PNG", encodePng(image, true)},
    };
    for (const auto& [format, file] : files) {
        SCOPED_TRACE(format);
        // The same file converts when nothing stops it, so the refusals below come from the
        // deadline or the stop alone.
        ASSERT_TRUE(std::holds_alternative<display_ctl::pictures::Picture>(convertImage(file)));
        // Zero seconds have already run out at the first check.
        EXPECT_EQ(refusalOf(convertImage(file, {}, display_ctl::pictures::ConversionDeadline(std::chrono::seconds(0)))),
                  "took longer than 0 s to convert");
        std::stop_source stop;
        // Given the full conversion time, so that only the stop can end it. The token shares its
        // state with the source, so a request made after this line is still seen; a new source per
        // file keeps one stop from reaching the next.
        const display_ctl::pictures::ConversionDeadline stopped(display_ctl::pictures::kConversionTime, stop.get_token());
        stop.request_stop();
        EXPECT_EQ(refusalOf(convertImage(file, {}, stopped)), "the conversion was stopped before it was done");
    }
    // Asks for the refusal directly, without waiting: a fraction of a second is printed, while
    // whole seconds, as in "0 s" above, have no decimals.
    EXPECT_EQ(display_ctl::pictures::ConversionDeadline(std::chrono::milliseconds(10500)).refusal().reason,
              "took longer than 10.5 s to convert");
}

}  // namespace
