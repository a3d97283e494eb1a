// JPEG through libjpeg-turbo: decoded at the smallest scale (1/8 to 1/1) that
// still gives at least 24 pixels across the side that becomes the 24 columns,
// so the decoded image is small (at most about 65535 x 48 pixels, or 1/64 of
// the original) and can be turned by its EXIF orientation before it is
// scaled. Errors come back through an error manager that jumps out of the
// library (setjmp/longjmp); the jump crosses no C++ object with a destructor:
// everything lives in a DecodeJob owned by the caller of that frame.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "display_ctl/pictures/decoders.h"
#include "display_ctl/pictures/exif_orientation.h"

namespace display_ctl::pictures::detail {

namespace {


struct ErrorManager {
    jpeg_error_mgr base{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

void exitWithMessage(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings are tolerated (as viewers do), except data that ends early: a cut
// JPEG is refused, not shown half grey.
void emitMessage(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) exitWithMessage(info);
}

void silent(j_common_ptr) {}

struct DecodeJob {
    jpeg_decompress_struct info{};
    ErrorManager errors;
    int orientation = 1;
    std::vector<std::uint8_t> grey;  // the decoded image at its reduced scale
    std::vector<std::uint8_t> scanline;
    int width = 0;
    int height = 0;
    std::optional<Refusal> refusal;
    const ConversionDeadline* deadline = nullptr;

    DecodeJob() = default;
    DecodeJob(const DecodeJob&) = delete;
    DecodeJob& operator=(const DecodeJob&) = delete;
    ~DecodeJob() { jpeg_destroy_decompress(&info); }
};

int findOrientation(j_decompress_ptr info) {
    for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1) {
            const int orientation = exifOrientation({marker->data, marker->data_length});
            if (orientation != 1) return orientation;
        }
    }
    return 1;
}

unsigned chooseScaleDenominator(std::uint64_t acrossColumns) {
    for (unsigned denominator : {8U, 4U, 2U}) {
        if ((acrossColumns + denominator - 1) / denominator >= static_cast<std::uint64_t>(kColumns)) return denominator;
    }
    return 1;
}

void storeScanline(DecodeJob& job, int row) {
    const auto width = static_cast<std::size_t>(job.width);
    std::uint8_t* out = &job.grey[static_cast<std::size_t>(row) * width];
    const std::uint8_t* in = job.scanline.data();
    if (job.info.out_color_space == JCS_CMYK) {
        // Adobe's CMYK JPEGs store the inks inverted: a value is the light left.
        const bool inverted = job.info.saw_Adobe_marker != 0;
        for (std::size_t x = 0; x < width; ++x, in += 4) {
            auto channel = [&](int ink) {
                const int c = inverted ? in[ink] : 255 - in[ink];
                const int k = inverted ? in[3] : 255 - in[3];
                return static_cast<std::uint8_t>(c * k / 255);
            };
            out[x] = luminance(channel(0), channel(1), channel(2));
        }
        return;
    }
    for (std::size_t x = 0; x < width; ++x, in += 3) out[x] = luminance(in[0], in[1], in[2]);
}

Refusal overMemoryRefusal(const jpeg_decompress_struct& info, std::size_t fileSize) {
    return Refusal{"this JPEG needs more than " + std::to_string(workingMemoryBeside(fileSize) / (1024 * 1024)) +
                   " MiB to decode (" + std::to_string(info.image_width) + " x " + std::to_string(info.image_height) +
                   (info.progressive_mode ? ", progressive: decoded whole before any row comes out" : "") +
                   "); save it smaller, or as a baseline JPEG"};
}

// Runs the library; false (with job.errors.message) when it failed. Only
// trivially destructible locals here: the library may jump back to the setjmp.
bool runDecoder(DecodeJob& job, std::span<const std::uint8_t> file) {
    if (setjmp(job.errors.jump) != 0) return false;
    jpeg_create_decompress(&job.info);
    // The library's own working memory: a progressive JPEG keeps its whole
    // coefficient array, which is refused beyond what is left beside the file.
    job.info.mem->max_memory_to_use = static_cast<long>(workingMemoryBeside(file.size()));
    jpeg_mem_src(&job.info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_save_markers(&job.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&job.info, TRUE);

    job.orientation = findOrientation(&job.info);
    const bool swapped = orientationSwapsSides(job.orientation);
    const std::uint64_t width = job.info.image_width;
    const std::uint64_t height = job.info.image_height;
    job.refusal = swapped ? checkDimensions(height, width) : checkDimensions(width, height);
    if (job.refusal) return true;

    job.info.scale_num = 1;
    job.info.scale_denom = chooseScaleDenominator(swapped ? height : width);
    const bool cmyk = job.info.jpeg_color_space == JCS_CMYK || job.info.jpeg_color_space == JCS_YCCK;
    job.info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&job.info);
    job.width = static_cast<int>(job.info.output_width);
    job.height = static_cast<int>(job.info.output_height);
    job.grey.resize(static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.height));
    job.scanline.resize(static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.info.output_components));
    while (job.info.output_scanline < job.info.output_height) {
        if (job.deadline->passed()) {
            job.refusal = job.deadline->refusal();
            return true;
        }
        const int row = static_cast<int>(job.info.output_scanline);
        JSAMPROW rows[1] = {job.scanline.data()};
        if (jpeg_read_scanlines(&job.info, rows, 1) != 1) break;
        storeScanline(job, row);
    }
    jpeg_finish_decompress(&job.info);
    return true;
}

// Feeds the decoded image to the scaler turned upright: the oriented pixel
// (x, y) is the stored pixel given by the EXIF orientation.
ShadeImage scaleOriented(const DecodeJob& job, int outRows) {
    const int w = job.width;
    const int h = job.height;
    const bool swapped = orientationSwapsSides(job.orientation);
    const int uprightWidth = swapped ? h : w;
    const int uprightHeight = swapped ? w : h;
    ShadeImage shades;
    ShadeScaler scaler(uprightWidth, uprightHeight, outRows, shades);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(uprightWidth));
    for (int y = 0; y < uprightHeight; ++y) {
        for (int x = 0; x < uprightWidth; ++x) {
            int sx = x;
            int sy = y;
            switch (job.orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            row[static_cast<std::size_t>(x)] = job.grey[static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(sx)];
        }
        scaler.addRow(row, {});
    }
    return shades;
}

}  // namespace

ShadeResult decodeJpeg(std::span<const std::uint8_t> file, const ConversionDeadline& deadline) {
    auto job = std::make_unique<DecodeJob>();
    job->deadline = &deadline;
    job->info.err = jpeg_std_error(&job->errors.base);
    job->errors.base.error_exit = exitWithMessage;
    job->errors.base.emit_message = emitMessage;
    job->errors.base.output_message = silent;
    if (!runDecoder(*job, file)) {
        // The library asks for a file to spill to when its memory bound is
        // reached, and has none: its own words for that say nothing useful.
        if (job->errors.base.msg_code == JERR_NO_BACKING_STORE) return overMemoryRefusal(job->info, file.size());
        return Refusal{std::string("JPEG could not be decoded: ") + job->errors.message};
    }
    if (job->refusal) return *job->refusal;
    const bool swapped = orientationSwapsSides(job->orientation);
    const std::uint64_t width = swapped ? job->info.image_height : job->info.image_width;
    const std::uint64_t height = swapped ? job->info.image_width : job->info.image_height;
    return scaleOriented(*job, static_cast<int>(rowsForImage(width, height)));
}

}  // namespace display_ctl::pictures::detail
