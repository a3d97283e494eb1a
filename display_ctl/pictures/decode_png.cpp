// PNG through libpng, row by row into the scaler. The library's limits are
// set before it reads anything (sides, chunk sizes, chunk count); errors jump
// out of it (setjmp/longjmp) to a frame that holds only a pointer to the job,
// so no C++ object is skipped.
//
// An interlaced PNG has no complete row before its last pass: a small one
// (kFullInterlacedPixels) is decoded whole; a larger one feeds only the rows
// of the last pass (every odd row, complete), which halves its height before
// the averaging but keeps memory to a row.
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include "display_ctl/pictures/decoders.h"

namespace display_ctl::pictures::detail {

namespace {

constexpr std::uint64_t kFullInterlacedPixels = 4'000'000;   // 16 MB of RGBA
constexpr png_alloc_size_t kChunkMemoryLimit = 8U * 1024U * 1024U;
constexpr png_uint_32 kChunkCountLimit = 1000;

struct MemoryReader {
    std::span<const std::uint8_t> file;
    std::size_t at = 0;
};

struct DecodeJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    MemoryReader reader;
    std::string error;
    std::optional<Refusal> refusal;
    const ConversionDeadline* deadline = nullptr;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> whole;  // small interlaced images only
    std::vector<png_bytep> wholeRows;
    ShadeImage shades;
    std::optional<ShadeScaler> scaler;  // feeds `shades`

    DecodeJob() = default;
    DecodeJob(const DecodeJob&) = delete;
    DecodeJob& operator=(const DecodeJob&) = delete;
    ~DecodeJob() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (reader->file.size() - reader->at < length) png_error(png, "the file ends early");
    std::memcpy(out, reader->file.data() + reader->at, length);
    reader->at += length;
}

void failWithMessage(png_structp png, png_const_charp message) {
    auto* job = static_cast<DecodeJob*>(png_get_error_ptr(png));
    job->error = message;
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// 8-bit RGBA whatever the file stores.
void requestRgba(png_structp png, png_infop info) {
    const int colourType = png_get_color_type(png, info);
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
}

// Only trivially destructible locals here: the library may jump back to the
// setjmp; everything else lives in the job.
// True (with the refusal set) once the deadline has passed.
bool givenUp(DecodeJob& job) {
    if (!job.deadline->passed()) return false;
    job.refusal = job.deadline->refusal();
    return true;
}

bool runDecoder(DecodeJob& job) {
    if (setjmp(png_jmpbuf(job.png)) != 0) return false;
    png_set_read_fn(job.png, &job.reader, readFromMemory);
    // Above our own bounds, so that those give the reason; still bounded.
    png_set_user_limits(job.png, kMaxPixels, kMaxPixels);
    png_set_chunk_malloc_max(job.png, kChunkMemoryLimit);
    png_set_chunk_cache_max(job.png, kChunkCountLimit);
    png_read_info(job.png, job.info);

    const png_uint_32 width = png_get_image_width(job.png, job.info);
    const png_uint_32 height = png_get_image_height(job.png, job.info);
    job.refusal = checkDimensions(width, height);
    if (job.refusal) return true;
    const bool interlaced = png_get_interlace_type(job.png, job.info) != PNG_INTERLACE_NONE;
    const bool whole = interlaced && static_cast<std::uint64_t>(width) * height <= kFullInterlacedPixels;
    requestRgba(job.png, job.info);
    if (whole) png_set_interlace_handling(job.png);
    png_read_update_info(job.png, job.info);

    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    const auto outRows = static_cast<int>(rowsForImage(width, height));
    if (whole) {
        job.whole.resize(rowBytes * height);
        job.wholeRows.resize(height);  // small: at most kFullInterlacedPixels rows
        for (png_uint_32 y = 0; y < height; ++y) job.wholeRows[y] = &job.whole[y * rowBytes];
        png_read_image(job.png, job.wholeRows.data());  // at most kFullInterlacedPixels: quick
        if (givenUp(job)) return true;
        job.scaler.emplace(static_cast<int>(width), static_cast<int>(height), outRows, job.shades);
        for (png_uint_32 y = 0; y < height; ++y) job.scaler->addRgbaRow({job.wholeRows[y], rowBytes});
    } else if (interlaced) {
        job.row.resize(rowBytes);
        const int lastPass = 6;
        const png_uint_32 keptRows = PNG_PASS_ROWS(height, lastPass);
        job.scaler.emplace(static_cast<int>(width), static_cast<int>(keptRows), outRows, job.shades);
        for (int pass = 0; pass <= lastPass; ++pass) {
            if (PNG_PASS_COLS(width, pass) == 0) continue;
            for (png_uint_32 y = 0; y < PNG_PASS_ROWS(height, pass); ++y) {
                if (givenUp(job)) return true;
                png_read_row(job.png, job.row.data(), nullptr);
                if (pass == lastPass) job.scaler->addRgbaRow(job.row);
            }
        }
    } else {
        job.row.resize(rowBytes);
        job.scaler.emplace(static_cast<int>(width), static_cast<int>(height), outRows, job.shades);
        for (png_uint_32 y = 0; y < height; ++y) {
            if (givenUp(job)) return true;
            png_read_row(job.png, job.row.data(), nullptr);
            job.scaler->addRgbaRow(job.row);
        }
    }
    png_read_end(job.png, nullptr);
    return true;
}

}  // namespace

ShadeResult decodePng(std::span<const std::uint8_t> file, const ConversionDeadline& deadline) {
    auto job = std::make_unique<DecodeJob>();
    job->reader.file = file;
    job->deadline = &deadline;
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), failWithMessage, ignoreWarning);
    if (job->png == nullptr) return Refusal{"PNG could not be decoded: out of memory"};
    job->info = png_create_info_struct(job->png);
    if (job->info == nullptr) return Refusal{"PNG could not be decoded: out of memory"};
    if (!runDecoder(*job)) return Refusal{"PNG could not be decoded: " + job->error};
    if (job->refusal) return *job->refusal;
    job->scaler.reset();
    return std::move(job->shades);
}

}  // namespace display_ctl::pictures::detail
