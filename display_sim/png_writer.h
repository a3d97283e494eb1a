// The simulator's picture: the rows received, drawn as a greyscale PNG.
//
// How it works: PictureRecorder keeps the on-times of the rows it is given, in
// the order received, up to a capacity (the most recent rows win), so that a
// simulator left running for days holds bounded memory. writePng() draws them
// top to bottom: the picture is 24 * scale pixels wide and every row is a band
// of `scale` pixel rows, each column a scale x scale square, so one packet is
// one visible stripe.
//
// Brightness: grey = round(onTime * 255 / fullScale), capped at 255 (white);
// on-time 0 is black and any other on-time is at least grey 1, so a lit column
// is never mistaken for a dark one. The full scale is the recorder's fixed one
// when configured, otherwise the largest on-time among the rows held (at least 1):
// the image player's ticks and the bridge's velocities both span black to white.
// A picture rewritten as rows arrive may therefore brighten or darken as a whole
// when a larger on-time comes in.
//
// The file is written through libpng (8-bit greyscale) into a temporary file
// beside the target ("<path>.tmp"), then renamed over it, so a reader sees the
// old picture or the new one, never half of one.
//
// A recorder is a plain value and not thread-safe: when rows arrive on one
// thread and the final picture is written on another (Ctrl+C), one mutex must
// guard both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include "common/row_packet.h"

namespace display_sim {

// The grey level (0..255) of one on-time at a full scale (0 is taken as 1).
[[nodiscard]] std::uint8_t greyLevel(std::uint16_t onTime, std::uint16_t fullScale);

// Outcome of a write: ok, or the reason it failed (one line, for stderr).
struct PngWriteResult {
    std::string error;
    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

class PictureRecorder {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;
    static constexpr unsigned kDefaultScale = 8;
    static constexpr unsigned kMaxScale = 64;

    // capacity 0 is taken as 1; fixedFullScale 0 picks the largest on-time held.
    explicit PictureRecorder(std::size_t capacity = kDefaultCapacity, std::uint16_t fixedFullScale = 0);

    // Appends the row's on-times; drops the oldest row when full.
    void add(const common::rowData& row);

    // Writes the rows held as a PNG at `path` (scale 1..kMaxScale). Fails,
    // leaving any existing file as it was, when no row has been received (a PNG
    // cannot be empty), the scale is out of range, or the file cannot be written.
    [[nodiscard]] PngWriteResult writePng(const std::filesystem::path& path, unsigned scale = kDefaultScale) const;

    // Rows held now (at most the capacity) and rows ever added.
    [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
    [[nodiscard]] std::uint64_t totalAdded() const noexcept { return totalAdded_; }
    // The full scale the next picture is drawn with.
    [[nodiscard]] std::uint16_t fullScale() const;

    // True when a picture rewritten every `everyRows` rows is due now, that is
    // right after row number everyRows, 2 * everyRows, ...; never for 0.
    [[nodiscard]] bool rewriteDue(std::uint64_t everyRows) const noexcept;

private:
    using OnTimes = std::array<std::uint16_t, common::kColumns>;
    std::deque<OnTimes> rows_;
    std::size_t capacity_;
    std::uint16_t fixedFullScale_;
    std::uint64_t totalAdded_ = 0;
};

}  // namespace display_sim
