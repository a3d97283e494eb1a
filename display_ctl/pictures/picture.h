// A picture for the display: 24 columns, any number of rows (top row first),
// each pixel lit or dark. The value every conversion produces and every writer
// or preview takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace display_ctl::pictures {

inline constexpr int kColumns = 24;

// Bounds for images from files and uploads, checked before decoding.
inline constexpr std::size_t kMaxFileBytes = 32U * 1024U * 1024U;
inline constexpr std::uint64_t kMaxPixels = 50'000'000;  // from the headers; animations: canvas x frames
inline constexpr int kMaxFrames = 1'000;
inline constexpr int kMaxRows = 100'000;  // of the result
// The file being converted and the decoder's own working memory together: a
// decoder that must hold more than is left beside the file (a lossless WebP's
// whole image, a progressive JPEG's coefficients, an animation's canvas)
// refuses the image rather than grow. The console converts with its upload
// in memory, and its whole peak stays under 64 MiB.
inline constexpr std::size_t kConversionMemory = 48U * 1024U * 1024U;
// The most a decoder may hold beside a file of `fileBytes` (at least 16 MiB,
// as the file is at most kMaxFileBytes).
inline constexpr std::size_t workingMemoryBeside(std::size_t fileBytes) {
    return kConversionMemory - (fileBytes < kMaxFileBytes ? fileBytes : kMaxFileBytes);
}

class Picture {
public:
    Picture() = default;
    explicit Picture(int rows) : rows_(static_cast<std::size_t>(rows), 0) {}

    [[nodiscard]] int rowCount() const { return static_cast<int>(rows_.size()); }
    [[nodiscard]] bool isLit(int row, int column) const {
        if (row < 0 || row >= rowCount() || column < 0 || column >= kColumns) return false;
        return (rows_[static_cast<std::size_t>(row)] >> column & 1U) != 0;
    }
    void setLit(int row, int column, bool lit) {
        if (row < 0 || row >= rowCount() || column < 0 || column >= kColumns) return;
        auto& bits = rows_[static_cast<std::size_t>(row)];
        bits = lit ? bits | (1U << column) : bits & ~(1U << column);
    }
    void appendRow(std::uint32_t bits) { rows_.push_back(bits & ((1U << kColumns) - 1)); }
    // One row's pixels as bits: bit c is column c (0 = leftmost).
    [[nodiscard]] std::uint32_t rowBits(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    [[nodiscard]] std::size_t litCount() const;

    friend bool operator==(const Picture&, const Picture&) = default;

private:
    std::vector<std::uint32_t> rows_;
};

// Why an image or text was not converted, in words for one line after the
// file's name, e.g. "more than 50000000 pixels (10000 x 6000)".
struct Refusal {
    std::string reason;
};

using PictureResult = std::variant<Picture, Refusal>;

// "NAME: reason", the line an operator sees.
std::string refusalLine(std::string_view source, const Refusal& refusal);

// Rows as text, '#' lit and '.' dark: for tests, previews and messages.
std::vector<std::string> pictureRows(const Picture& picture);

}  // namespace display_ctl::pictures
