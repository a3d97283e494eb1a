/*
 * Turns in-memory pixels into the bytes of PNG, JPEG, WebP, BMP and GIF files, each returned as a
 * byte vector. PNG, JPEG, WebP and `encodeGif` go through the format libraries, whose output is
 * collected by callbacks or memory buffers; `encodeBmp` and `encodeWhiteGif` write their bytes by
 * hand with the little-endian helpers. The image encoders read pixels row by row from one packed
 * array, so an image must hold width times height of them. No state is kept between calls.
 */
#include "tests/display_ctl/pictures/image_encoders.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace picture_images {

// Covers columns x to x + w - 1 and rows y to y + h - 1, and paints nothing for a zero or negative
// size. There is no clipping, so the rectangle has to lie inside the image.
void Image::fillRect(int x, int y, int w, int h, Rgba colour) {
    for (int row = y; row < y + h; ++row) {
        for (int column = x; column < x + w; ++column) at(column, row) = colour;
    }
}

namespace {

// The write callback for libpng. The pointer it gets back is the `Bytes` registered with
// `png_set_write_fn`; libpng delivers the file in pieces, so each one is appended.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Low byte first, as EXIF "II" blocks, BMP and GIF all need: 0x0112 becomes 0x12, 0x01. Bits above
// the sixteenth are dropped.
void putU16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putU32(Bytes& out, std::uint32_t v) {
    putU16(out, v & 0xFFFF);
    putU16(out, v >> 16);
}

// A little-endian EXIF block with IFD0 holding only the orientation.
Bytes exifBlock(int orientation) {
    // After "Exif" and two zero bytes comes the TIFF header: "II" for little-endian, 42, and the
    // offset of IFD0. That offset counts from "II", so 8 means directly after the header.
    Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    putU16(b, 1);  // one entry
    putU16(b, 0x0112);
    putU16(b, 3);  // SHORT
    putU32(b, 1);
    // The value field is four bytes wide. A SHORT occupies its first two, and the zero after it
    // fills the rest.
    putU16(b, static_cast<std::uint32_t>(orientation));
    putU16(b, 0);
    putU32(b, 0);  // no next IFD
    return b;
}

}  // namespace

Bytes encodePng(const Image& image, bool interlaced) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so this must come before the calls that can
    // fail. There is no recovery: the process aborts.
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, appendBytes, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGBA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The lowest level of real compression saves time; PNG is lossless, so the decoded pixels are
    // the same at every level.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    // Gives 7 for Adam7 and 1 otherwise. Every pass offers all the rows again, and libpng picks
    // out the pixels that belong to that pass.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < image.height; ++y) {
            // The row is handed over in place, which relies on `Rgba` being exactly four bytes in
            // the order r, g, b, a.
            auto* row = reinterpret_cast<png_bytep>(const_cast<Rgba*>(&image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width)]));
            png_write_row(png, row);
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Alpha is dropped and the colours are lossy. An orientation of 0 writes no EXIF block; another
// value is only recorded there, and the pixels are stored unturned.
Bytes encodeJpeg(const Image& image, int quality, int orientation, bool progressive) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer the library allocates one itself. `buffer` and `size` are final only
    // after `jpeg_finish_compress`.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs the input colour space set beforehand, and resets the other parameters, so quality and
    // progression must follow it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    if (orientation != 0) {
        const Bytes exif = exifBlock(orientation);
        // A marker is accepted only between the start of compression and the first scanline; EXIF
        // belongs in APP1.
        jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    // The library advances `next_scanline` as it takes rows, so it serves as the loop counter.
    while (info.next_scanline < info.image_height) {
        const auto y = static_cast<std::size_t>(info.next_scanline);
        for (std::size_t x = 0; x < static_cast<std::size_t>(image.width); ++x) {
            const Rgba p = image.pixels[y * static_cast<std::size_t>(image.width) + x];
            row[x * 3] = p.r;
            row[x * 3 + 1] = p.g;
            row[x * 3 + 2] = p.b;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    // The bytes are copied out before the buffer is freed. Destroying the compressor does not
    // release that buffer, hence the separate `free`.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// Lossless at the library's default settings, which may change the colour hidden under fully
// transparent pixels. A failed encode reports size 0 and so gives an empty result.
Bytes encodeWebp(const Image& image) {
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(reinterpret_cast<const std::uint8_t*>(image.pixels.data()), image.width,
                                                    image.height, image.width * 4, &output);
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

Bytes encodeQuickWebp(const Image& image) {
    WebPConfig config;
    WebPConfigInit(&config);
    // Method 0 and quality 0 ask for the least effort; as the mode is lossless, that costs file
    // size and not accuracy. `exact` also keeps the colour under fully transparent pixels.
    config.lossless = 1;
    config.method = 0;
    config.quality = 0;
    config.exact = 1;
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Must be set before the import, so that the pixels stay ARGB instead of being converted to
    // YUV, which would lose detail.
    picture.use_argb = 1;
    picture.width = image.width;
    picture.height = image.height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    Bytes out;
    // If the import or the encode fails, `out` stays empty; the picture and the writer are
    // released either way.
    if (WebPPictureImportRGBA(&picture, reinterpret_cast<const std::uint8_t*>(image.pixels.data()), image.width * 4) &&
        WebPEncode(&config, &picture)) {
        out.assign(writer.mem, writer.mem + writer.size);
    }
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&writer);
    return out;
}

// Depths up to 8 use a palette, 24 stores b, g, r, and the remaining case stores four bytes a
// pixel. Alpha is not kept. An indexed image may have at most 2 to the power `bitsPerPixel`
// different colours, since each index has to fit its bits.
Bytes encodeBmp(const Image& image, int bitsPerPixel, bool topDown) {
    std::map<std::uint32_t, std::uint32_t> palette;  // rgb -> index
    auto key = [](Rgba p) { return static_cast<std::uint32_t>(p.r) << 16 | static_cast<std::uint32_t>(p.g) << 8 | p.b; };
    const bool indexed = bitsPerPixel <= 8;
    if (indexed) {
        // Colours are numbered in order of first appearance; `emplace` ignores a colour already
        // present, so its first index stands.
        for (const Rgba p : image.pixels) palette.emplace(key(p), static_cast<std::uint32_t>(palette.size()));
    }
    const std::uint32_t entries = indexed ? (1U << bitsPerPixel) : 0;
    // Rows are padded to a multiple of four bytes: 25 pixels at 1 bit give (25 + 31) / 32 * 4 = 4
    // bytes, and 5 pixels at 24 bits give 16 for 15 bytes of data.
    const std::uint32_t stride = (static_cast<std::uint32_t>(image.width) * static_cast<std::uint32_t>(bitsPerPixel) + 31) / 32 * 4;
    // The file header takes 14 bytes and the info header 40, then four per palette entry: at 1 bit
    // the pixels begin at 54 + 8 = 62.
    const std::uint32_t offset = 54 + entries * 4;
    const std::uint32_t imageBytes = stride * static_cast<std::uint32_t>(image.height);
    Bytes out = {'B', 'M'};
    putU32(out, offset + imageBytes);
    putU32(out, 0);
    putU32(out, offset);
    putU32(out, 40);
    putU32(out, static_cast<std::uint32_t>(image.width));
    // A negative height is how BMP marks rows stored top first; the cast keeps its two's
    // complement bits.
    putU32(out, static_cast<std::uint32_t>(topDown ? -image.height : image.height));
    putU16(out, 1);
    putU16(out, static_cast<std::uint32_t>(bitsPerPixel));
    putU32(out, 0);
    putU32(out, imageBytes);
    putU32(out, 2835);
    putU32(out, 2835);
    putU32(out, entries);
    putU32(out, 0);
    // The table always has its full declared size, with unused slots left black, because `offset`
    // counts on it.
    std::vector<std::uint32_t> colours(entries, 0);
    for (const auto& [rgb, index] : palette) {
        if (index < entries) colours[index] = rgb;
    }
    for (const std::uint32_t rgb : colours) putU32(out, rgb);  // b, g, r, 0 in little-endian order
    for (int i = 0; i < image.height; ++i) {
        // Without `topDown` the file begins with the image's bottom row.
        const int y = topDown ? i : image.height - 1 - i;
        Bytes row(stride, 0);
        for (int x = 0; x < image.width; ++x) {
            const Rgba p = image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)];
            const auto ux = static_cast<std::size_t>(x);
            if (indexed) {
                const std::uint32_t index = palette[key(p)];
                const std::size_t bit = ux * static_cast<std::size_t>(bitsPerPixel);
                // The leftmost pixel takes the highest bits. At 4 bits, pixels 0 and 1 shift by 4
                // and 0 within byte 0; at 1 bit, pixel 9 goes to byte 1 with a shift of 6.
                row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | index << (8 - bitsPerPixel - bit % 8));
            } else if (bitsPerPixel == 24) {
                row[ux * 3] = p.b;
                row[ux * 3 + 1] = p.g;
                row[ux * 3 + 2] = p.r;
            } else {
                row[ux * 4] = p.b;
                row[ux * 4 + 1] = p.g;
                row[ux * 4 + 2] = p.r;
                row[ux * 4 + 3] = 0;
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

GifFrame gifFrame(int left, int top, int width, int height, GifColour fill) {
    GifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
    return frame;
}

namespace {

// giflib's write callback. It must return the number of bytes taken, as a smaller count is treated
// as a failed write.
int appendGifBytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

}  // namespace

Bytes encodeGif(int canvasWidth, int canvasHeight, const std::vector<GifFrame>& frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendGifBytes, &error);
    // Pixels are written as the number of their `GifColour`, so this order has to match the enum's
    // values.
    const GifColorType colours[4] = {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}, {255, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    // Must precede the screen descriptor, which writes the file signature; the graphics control
    // extension used below belongs to GIF89a.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, canvasWidth, canvasHeight, 2, 0, map);
    for (const GifFrame& frame : frames) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = frame.disposal;
        gcb.DelayTime = 10;
        gcb.TransparentColor = static_cast<int>(GifColour::clear);
        GifByteType extension[4];
        const std::size_t length = EGifGCBToExtension(&gcb, extension);
        // Applies to the image that follows, so it is written before each frame's descriptor. The
        // delay is in hundredths of a second: 10 is 0.1 s.
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
        EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, nullptr);
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
        auto writeRow = [&](int y) {
            for (int x = 0; x < frame.width; ++x) {
                line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(frame.pixels[static_cast<std::size_t>(y * frame.width + x)]);
            }
            EGifPutLine(gif, line.data(), frame.width);
        };
        if (frame.interlaced) {
            // giflib writes lines in the order given, so interlacing is done here. With 10 rows
            // the passes send 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
            const int start[4] = {0, 4, 2, 1};
            const int step[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (int y = start[pass]; y < frame.height; y += step[pass]) writeRow(y);
            }
        } else {
            for (int y = 0; y < frame.height; ++y) writeRow(y);
        }
    }
    // Closing writes the trailer, so `out` is complete only after this. The colour map was copied
    // by giflib and is freed separately.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

namespace {

// LZW codes packed least significant bit first into 255-byte sub-blocks.
class CodeWriter {
public:
    explicit CodeWriter(Bytes& out) : out_(out) {}
    // `code` must fit in `bits`. Codes 4, 0, 6 at 3 bits collect as 0x184: byte 0x84 goes out and
    // one bit, a 1, waits for the next code.
    void put(unsigned code, int bits) {
        pending_ |= static_cast<std::uint64_t>(code) << pendingBits_;
        pendingBits_ += bits;
        while (pendingBits_ >= 8) {
            block_.push_back(static_cast<std::uint8_t>(pending_ & 0xFF));
            pending_ >>= 8;
            pendingBits_ -= 8;
            if (block_.size() == 255) flushBlock();
        }
    }
    void finish() {
        // Leftover bits go out as a last byte, padded with zeros at the top.
        if (pendingBits_ > 0) block_.push_back(static_cast<std::uint8_t>(pending_ & 0xFF));
        pending_ = 0;
        pendingBits_ = 0;
        flushBlock();
        out_.push_back(0);  // the frame's data ends
    }

private:
    void flushBlock() {
        // A zero length byte marks the end of the data, so an empty block must not be written
        // here; this happens when the data ends exactly on a full block.
        if (block_.empty()) return;
        out_.push_back(static_cast<std::uint8_t>(block_.size()));
        out_.insert(out_.end(), block_.begin(), block_.end());
        block_.clear();
    }
    Bytes& out_;
    Bytes block_;
    std::uint64_t pending_ = 0;
    int pendingBits_ = 0;
};

// The codes of `pixels` pixels of colour 0 with a minimum code size of 2:
// after each clear code, the n-th code stands for n zeros (the table grows by
// one run each time), until the table is full and is cleared again.
void writeZeroRuns(Bytes& out, std::uint64_t pixels) {
    constexpr int kMinimumCodeSize = 2;
    constexpr unsigned kClear = 1U << kMinimumCodeSize;
    constexpr unsigned kEnd = kClear + 1;
    constexpr unsigned kMostCode = 4095;
    out.push_back(kMinimumCodeSize);
    CodeWriter writer(out);
    int bits = kMinimumCodeSize + 1;
    unsigned lastCode = kEnd;  // the newest code in the table
    writer.put(kClear, bits);
    // The longest run of zeros that has a code at this point.
    std::uint64_t run = 1;
    while (pixels > 0) {
        const std::uint64_t length = std::min(run, pixels);
        // Code 0 is a single zero, and a run of n has code kEnd + n - 1, so two zeros are 6. Ten
        // pixels become 0, 6, 7, 8 (1 + 2 + 3 + 4); eight become 0, 6, 7 and then 6 again for the
        // last two.
        const auto code = length == 1 ? 0U : static_cast<unsigned>(kEnd + length - 1);
        writer.put(code, bits);
        pixels -= length;
        if (pixels == 0) break;
        ++lastCode;
        // The width grows as soon as the newest code needs it: at code 8 it goes from 3 to 4 bits.
        // Twelve is GIF's limit.
        if (lastCode >= (1U << bits) && bits < 12) ++bits;
        // Reached after a run of 4090, so one table covers 8,366,095 pixels. The clear code still
        // goes out at the old width; only the codes after it start again at 3 bits.
        if (lastCode == kMostCode) {
            writer.put(kClear, bits);
            bits = kMinimumCodeSize + 1;
            lastCode = kEnd;
            run = 1;
        } else {
            run = length + 1;
        }
    }
    writer.put(kEnd, bits);
    writer.finish();
}

}  // namespace

// Writes the file by hand without ever holding its pixels, so huge frames cost little memory.
// Every pixel is index 0, white. Canvas and frame sizes are independent, and each is stored in 16
// bits, so 65535 is the largest that survives.
Bytes encodeWhiteGif(int canvasWidth, int canvasHeight, int frameWidth, int frameHeight, int frames) {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    putU16(out, static_cast<std::uint32_t>(canvasWidth));
    putU16(out, static_cast<std::uint32_t>(canvasHeight));
    // In 0x81 the top bit announces the global table and the low three bits, 1, give its size as 2
    // to the power 1 + 1. Background index and aspect ratio are 0.
    out.insert(out.end(), {0x81, 0, 0});  // a global table of 4 colours
    out.insert(out.end(), {255, 255, 255, 0, 0, 0, 128, 128, 128, 255, 0, 255});
    for (int frame = 0; frame < frames; ++frame) {
        // Starts an image descriptor. Each frame sits at the canvas's top left corner, with no
        // delay or transparency given.
        out.push_back(0x2C);
        putU16(out, 0);
        putU16(out, 0);
        putU16(out, static_cast<std::uint32_t>(frameWidth));
        putU16(out, static_cast<std::uint32_t>(frameHeight));
        // No local colour table and no interlacing, so the global table applies.
        out.push_back(0);
        writeZeroRuns(out, static_cast<std::uint64_t>(frameWidth) * static_cast<std::uint64_t>(frameHeight));
    }
    out.push_back(0x3B);
    return out;
}

}  // namespace picture_images
