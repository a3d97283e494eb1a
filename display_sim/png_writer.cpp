/*
 * Turns the rows a recorder holds into a PNG file. PictureRecorder::writePng checks the request,
 * hands the rows to writePictureFile under a temporary name, and renames the result once that file
 * is closed. Inside, encodePicture feeds libpng one picture line at a time, each built by
 * drawPixelRow from greyLevel values. Failures travel upwards as text, from errno or from libpng's
 * error callback, and an empty string means success.
 */
#include "display_sim/png_writer.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace display_sim {
namespace {

using OnTimes = std::array<std::uint16_t, common::kColumns>;

constexpr std::uint32_t kMaxPngHeight = 0x7FFFFFFF;  // PNG dimensions are 31-bit

// Where libpng's error callback leaves its message before jumping back.
struct PngErrorText {
    std::array<char, 200> text{};
};

// libpng requires that an error callback does not return, so this one ends in a jump to the setjmp
// in encodePicture. The message is copied first, cut to 199 characters plus the terminator if it
// is longer.
void storePngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
    std::snprintf(error->text.data(), error->text.size(), "%s", message);
    png_longjmp(png, 1);
}

// Warnings (for example about ancillary chunks) never spoil the picture.
void ignorePngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Covers the early returns of writePictureFile, where the close result no longer matters. The
// success path releases the handle and calls fclose itself, because there the result decides the
// outcome.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

class PngWriteStruct {
public:
    explicit PngWriteStruct(PngErrorText& error)
        : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, storePngError, ignorePngWarning)),
          info_(png_ != nullptr ? png_create_info_struct(png_) : nullptr) {}
    // Also runs after a half-failed construction: png_destroy_write_struct accepts a null png_ or
    // info_.
    ~PngWriteStruct() { png_destroy_write_struct(&png_, &info_); }
    PngWriteStruct(const PngWriteStruct&) = delete;
    PngWriteStruct& operator=(const PngWriteStruct&) = delete;

    [[nodiscard]] bool valid() const noexcept { return png_ != nullptr && info_ != nullptr; }
    [[nodiscard]] png_structp png() const noexcept { return png_; }
    [[nodiscard]] png_infop info() const noexcept { return info_; }

private:
    // Must stay declared before info_: members are initialised in this order, and info_ is created
    // from png_.
    png_structp png_;
    png_infop info_;
};

// Fills the line from left to right without a bounds check, so it must already hold kColumns *
// scale bytes; with 24 columns at scale 8 that is 192.
void drawPixelRow(const OnTimes& onTimes, std::uint16_t fullScale, unsigned scale, std::vector<png_byte>& line) {
    auto pixel = line.begin();
    for (const auto onTime : onTimes) pixel = std::fill_n(pixel, scale, greyLevel(onTime, fullScale));
}

// libpng reports errors by a longjmp back into this frame. Everything with a
// destructor lives in the caller, so the jump skips none; nothing here is read
// after the jump.
bool encodePicture(png_structp png, png_infop info, std::FILE* file, const std::deque<OnTimes>& rows,
                   std::uint16_t fullScale, unsigned scale, std::vector<png_byte>& line) {
    // Returns 0 when first called and non-zero when storePngError jumps back, so it has to come
    // before the libpng calls below.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_init_io(png, file);
    // The height declared here must match the number of png_write_row calls below: 3 rows at scale
    // 8 make 24 lines.
    png_set_IHDR(png, info, static_cast<png_uint_32>(common::kColumns * scale), static_cast<png_uint_32>(rows.size() * scale),
                 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (const auto& onTimes : rows) {
        drawPixelRow(onTimes, fullScale, scale, line);
        for (unsigned repeat = 0; repeat < scale; ++repeat) png_write_row(png, line.data());
    }
    png_write_end(png, nullptr);
    return true;
}

std::string systemReason() { return std::strerror(errno); }

// Writes the picture to `file`; returns the reason on failure, empty on success.
std::string writePictureFile(const std::filesystem::path& file, const std::deque<OnTimes>& rows,
                             std::uint16_t fullScale, unsigned scale) {
    FileHandle handle(std::fopen(file.string().c_str(), "wb"));
    if (!handle) return "Cannot create " + file.string() + " - " + systemReason();
    // Declared before the writer, which keeps its address, so that it is destroyed after it.
    PngErrorText error;
    PngWriteStruct writer(error);
    if (!writer.valid()) return "Cannot start the PNG encoder - out of memory";
    std::vector<png_byte> line(common::kColumns * scale);
    if (!encodePicture(writer.png(), writer.info(), handle.get(), rows, fullScale, scale, line)) {
        return "Cannot write " + file.string() + " - " + error.text.data();
    }
    // Buffered data reaches the file only at close; a full disk shows up here.
    if (std::fclose(handle.release()) != 0) return "Cannot write " + file.string() + " - " + systemReason();
    return {};
}

}  // namespace

std::uint8_t greyLevel(std::uint16_t onTime, std::uint16_t fullScale) {
    if (onTime == 0) return 0;
    const std::uint32_t scale = std::max<std::uint16_t>(fullScale, 1);
    const std::uint32_t clipped = std::min<std::uint32_t>(onTime, scale);
    // Adding half the scale before dividing rounds to nearest: on-time 10 at full scale 20 gives
    // (2550 + 10) / 20 = 128. The largest product, 65535 * 255, fits in 32 bits.
    const std::uint32_t rounded = (clipped * 255 + scale / 2) / scale;
    // Lifts faint on-times that rounded to black: 1 at full scale 1000 gives 755 / 1000 = 0, which
    // becomes 1.
    return static_cast<std::uint8_t>(std::max<std::uint32_t>(rounded, 1));
}

// With a capacity of 0, the first add() would call pop_front on an empty deque, hence the minimum
// of 1.
PictureRecorder::PictureRecorder(std::size_t capacity, std::uint16_t fixedFullScale)
    : capacity_(std::max<std::size_t>(capacity, 1)), fixedFullScale_(fixedFullScale) {}

void PictureRecorder::add(const common::rowData& row) {
    if (rows_.size() == capacity_) rows_.pop_front();
    rows_.push_back(row.onTimes);
    ++totalAdded_;
}

// The automatic scale is searched afresh among the rows still held, so it can also fall once the
// brightest row is dropped. Starting at 1 covers rows that are all dark.
std::uint16_t PictureRecorder::fullScale() const {
    if (fixedFullScale_ != 0) return fixedFullScale_;
    std::uint16_t largest = 1;
    for (const auto& onTimes : rows_) largest = std::max(largest, *std::max_element(onTimes.begin(), onTimes.end()));
    return largest;
}

// The zero tests avoid a division by zero and a picture being due before the first row, as 0 % n
// is 0. The answer stays true until the next add(), so ask once per row.
bool PictureRecorder::rewriteDue(std::uint64_t everyRows) const noexcept {
    return everyRows != 0 && totalAdded_ != 0 && totalAdded_ % everyRows == 0;
}

PngWriteResult PictureRecorder::writePng(const std::filesystem::path& path, unsigned scale) const {
    if (rows_.empty()) return {"Cannot write " + path.string() + " - no rows received"};
    if (scale < 1 || scale > kMaxScale) {
        return {"Cannot write " + path.string() + " - scale " + std::to_string(scale) + " is not 1 to " +
                std::to_string(kMaxScale)};
    }
    // Keeps the height within what PNG allows and the cast in encodePicture lossless; at scale 8
    // the limit is 268435455 rows.
    if (rows_.size() * scale > kMaxPngHeight) return {"Cannot write " + path.string() + " - picture too tall"};

    std::filesystem::path temporary = path;
    temporary += ".tmp";
    // An empty error means the file is complete and closed, which the rename below depends on.
    // Errors from the clean-up are ignored so that the first reason is the one reported.
    if (auto error = writePictureFile(temporary, rows_, fullScale(), scale); !error.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return {std::move(error)};
    }
    std::error_code renameError;
    std::filesystem::rename(temporary, path, renameError);
    if (renameError) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return {"Cannot replace " + path.string() + " - " + renameError.message()};
    }
    return {};
}

}  // namespace display_sim
