// WebP through libwebp, which scales while it decodes: an image wider than
// kDecodedWidth comes out that wide (averaged by the library), so the decoded
// buffer stays small (at most kDecodedWidth x 16383 RGBA). Animated WebP is
// not read.
#include <memory>
#include <string>

#include <webp/decode.h>

#include "display_ctl/pictures/decoders.h"

namespace pictures::detail {

namespace {

constexpr int kDecodedWidth = 96;

struct DecodedBuffer {
    WebPDecoderConfig config{};
    DecodedBuffer() { WebPInitDecoderConfig(&config); }
    DecodedBuffer(const DecodedBuffer&) = delete;
    DecodedBuffer& operator=(const DecodedBuffer&) = delete;
    ~DecodedBuffer() { WebPFreeDecBuffer(&config.output); }
};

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

}  // namespace

ShadeResult decodeWebp(std::span<const std::uint8_t> file) {
    auto buffer = std::make_unique<DecodedBuffer>();
    WebPDecoderConfig& config = buffer->config;
    const VP8StatusCode features = WebPGetFeatures(file.data(), file.size(), &config.input);
    if (features != VP8_STATUS_OK) return Refusal{std::string("WebP could not be decoded: ") + describeStatus(features)};
    if (config.input.has_animation) return Refusal{"animated WebP is not read (convert it to an animated GIF)"};
    const auto width = static_cast<std::uint64_t>(config.input.width);
    const auto height = static_cast<std::uint64_t>(config.input.height);
    if (auto refusal = checkDimensions(width, height)) return *refusal;

    config.output.colorspace = MODE_RGBA;
    if (width > static_cast<std::uint64_t>(kDecodedWidth)) {
        config.options.use_scaling = 1;
        config.options.scaled_width = kDecodedWidth;
        config.options.scaled_height = static_cast<int>(std::max<std::uint64_t>(1, (height * kDecodedWidth + width / 2) / width));
    }
    const VP8StatusCode status = WebPDecode(file.data(), file.size(), &config);
    if (status != VP8_STATUS_OK) return Refusal{std::string("WebP could not be decoded: ") + describeStatus(status)};

    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    ShadeImage shades;
    ShadeScaler scaler(config.output.width, config.output.height, static_cast<int>(rowsForImage(width, height)), shades);
    for (int y = 0; y < config.output.height; ++y) {
        const auto stride = static_cast<std::size_t>(rgba.stride);
        scaler.addRgbaRow({rgba.rgba + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(config.output.width) * 4});
    }
    return shades;
}

}  // namespace pictures::detail
