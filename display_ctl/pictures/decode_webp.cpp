// WebP through libwebp, which scales while it decodes: an image wider than
// kDecodedWidth comes out that wide (averaged by the library), so the decoded
// buffer stays small (at most kDecodedWidth x 16383 RGBA). Animated WebP is
// not read.
//
// What the library holds besides is known from the headers and refused
// beyond what is left beside the file (workingMemoryBeside): a lossless image
// is decoded whole (4 bytes a pixel, whatever the scaling), a lossy one with
// alpha keeps its alpha plane (a byte a pixel); a lossy one without alpha
// needs a few rows. The file is given to the library a piece at a time
// (incremental decoding over the bytes in place, nothing copied), and the
// deadline is looked at between pieces.
#include <algorithm>
#include <memory>
#include <string>

#include <webp/decode.h>

#include "display_ctl/pictures/decoders.h"

namespace display_ctl::pictures::detail {

namespace {

constexpr int kDecodedWidth = 96;
constexpr std::size_t kPieceBytes = 256U * 1024U;
constexpr int kLosslessFormat = 2;  // WebPBitstreamFeatures::format

struct DecodedBuffer {
    WebPDecoderConfig config{};
    DecodedBuffer() { WebPInitDecoderConfig(&config); }
    DecodedBuffer(const DecodedBuffer&) = delete;
    DecodedBuffer& operator=(const DecodedBuffer&) = delete;
    ~DecodedBuffer() { WebPFreeDecBuffer(&config.output); }
};

struct IncrementalDecoderDeleter {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};
using IncrementalDecoder = std::unique_ptr<WebPIDecoder, IncrementalDecoderDeleter>;

const char* describeStatus(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "corrupt data";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "a feature this decoder does not support";
        case VP8_STATUS_SUSPENDED: return "suspended";
        case VP8_STATUS_USER_ABORT: return "aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends early";
        default: return "unknown error";
    }
}

Refusal webpError(VP8StatusCode status) { return Refusal{std::string("WebP could not be decoded: ") + describeStatus(status)}; }

// The bytes the library keeps for the whole image while it decodes.
std::uint64_t wholeImageBytes(const WebPBitstreamFeatures& features) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(features.width) * static_cast<std::uint64_t>(features.height);
    if (features.format == kLosslessFormat) return pixels * 4;
    return features.has_alpha != 0 ? pixels : 0;
}

// Feeds the file a piece at a time; config.output holds the decoded image
// when it returns nothing.
std::optional<Refusal> decodeInPieces(std::span<const std::uint8_t> file, WebPDecoderConfig& config,
                                      const ConversionDeadline& deadline) {
    IncrementalDecoder decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) return webpError(VP8_STATUS_OUT_OF_MEMORY);
    for (std::size_t given = std::min(kPieceBytes, file.size());; given = std::min(given + kPieceBytes, file.size())) {
        if (deadline.passed()) return deadline.refusal();
        const VP8StatusCode status = WebPIUpdate(decoder.get(), file.data(), given);
        if (status == VP8_STATUS_OK) return std::nullopt;
        if (status != VP8_STATUS_SUSPENDED) return webpError(status);
        if (given == file.size()) return webpError(VP8_STATUS_NOT_ENOUGH_DATA);
    }
}

}  // namespace

ShadeResult decodeWebp(std::span<const std::uint8_t> file, const ConversionDeadline& deadline) {
    auto buffer = std::make_unique<DecodedBuffer>();
    WebPDecoderConfig& config = buffer->config;
    const VP8StatusCode features = WebPGetFeatures(file.data(), file.size(), &config.input);
    if (features != VP8_STATUS_OK) return webpError(features);
    if (config.input.has_animation) return Refusal{"animated WebP is not read (convert it to an animated GIF)"};
    const auto width = static_cast<std::uint64_t>(config.input.width);
    const auto height = static_cast<std::uint64_t>(config.input.height);
    if (auto refusal = checkDimensions(width, height)) return *refusal;
    const std::size_t room = workingMemoryBeside(file.size());
    if (wholeImageBytes(config.input) > room) {
        return Refusal{std::string(config.input.format == kLosslessFormat ? "a lossless" : "a transparent") +
                       " WebP this large (" + std::to_string(width) + " x " + std::to_string(height) +
                       ") needs more than " + std::to_string(room / (1024 * 1024)) + " MiB to decode"};
    }

    config.output.colorspace = MODE_RGBA;
    if (width > static_cast<std::uint64_t>(kDecodedWidth)) {
        config.options.use_scaling = 1;
        config.options.scaled_width = kDecodedWidth;
        config.options.scaled_height = static_cast<int>(std::max<std::uint64_t>(1, (height * kDecodedWidth + width / 2) / width));
    }
    if (auto refusal = decodeInPieces(file, config, deadline)) return *refusal;

    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    ShadeImage shades;
    ShadeScaler scaler(config.output.width, config.output.height, static_cast<int>(rowsForImage(width, height)), shades);
    for (int y = 0; y < config.output.height; ++y) {
        const auto stride = static_cast<std::size_t>(rgba.stride);
        scaler.addRgbaRow({rgba.rgba + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(config.output.width) * 4});
    }
    return shades;
}

}  // namespace display_ctl::pictures::detail
