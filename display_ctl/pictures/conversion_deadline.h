// When a conversion is given up: at its deadline (an image that takes longer
// than kConversionTime to decode is refused, however it was made to take that
// long), or as soon as whoever started it asks it to stop (the console
// stopping). The decoders look between rows and between frames, so a
// conversion ends within a row's work of either.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>

#include "display_ctl/pictures/picture.h"

namespace display_ctl::pictures {

inline constexpr std::chrono::seconds kConversionTime{10};

class ConversionDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // From now: `allowed`, and until `stop` is asked to stop (none: never).
    explicit ConversionDeadline(Clock::duration allowed = kConversionTime, std::stop_token stop = {})
        : end_(Clock::now() + allowed), allowed_(allowed), stop_(std::move(stop)) {}

    // True once the conversion is to be given up; cheap enough for every row.
    [[nodiscard]] bool passed() const { return stop_.stop_requested() || Clock::now() >= end_; }

    // Why it was given up, for the refusal line.
    [[nodiscard]] Refusal refusal() const {
        if (stop_.stop_requested()) return Refusal{"the conversion was stopped before it was done"};
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(allowed_).count() / 1000.0;
        std::string shown = std::to_string(seconds);
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.ends_with('.')) shown.pop_back();
        return Refusal{"took longer than " + shown + " s to convert"};
    }

private:
    Clock::time_point end_;
    Clock::duration allowed_;
    std::stop_token stop_;
};

}  // namespace display_ctl::pictures
