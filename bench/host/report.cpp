/*
 * Collects benchmark figures as ready-made text and prints them as one aligned table. The adding
 * methods format the value and settle pass or miss at once, so printing needs only the stored
 * rows. Those rows stay after printing, and a single miss makes the returned result false.
 */
#include "bench/host/report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace bench {

// Text beyond 63 characters is cut, since snprintf keeps the last byte for the terminator.
std::string fixed(double value, int decimals) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

void Report::info(std::string name, std::string value) {
    // An empty pass, unlike false, leaves the result column blank and cannot fail the run.
    figures_.push_back({std::move(name), std::move(value), {}, {}});
}

void Report::atMost(std::string name, double value, double limit, const std::string& unit, int decimals) {
    // The unrounded value is compared: 300.04 against 300 with one decimal prints as 300.0 yet
    // misses. NaN misses too.
    figures_.push_back({std::move(name), fixed(value, decimals) + " " + unit,
                        "<= " + fixed(limit, decimals) + " " + unit, value <= limit});
}

void Report::atLeast(std::string name, double value, double limit, const std::string& unit, int decimals) {
    figures_.push_back({std::move(name), fixed(value, decimals) + " " + unit,
                        ">= " + fixed(limit, decimals) + " " + unit, value >= limit});
}

void Report::check(std::string name, std::string value, std::string target, bool pass) {
    figures_.push_back({std::move(name), std::move(value), std::move(target), pass});
}

bool Report::print() const {
    // Starting widths are the lengths of the three headings, so short or absent figures still line
    // up.
    std::size_t nameWidth = 6;
    std::size_t valueWidth = 5;
    std::size_t targetWidth = 6;
    for (const Figure& f : figures_) {
        nameWidth = std::max(nameWidth, f.name.size());
        valueWidth = std::max(valueWidth, f.value.size());
        targetWidth = std::max(targetWidth, f.target.size());
    }
    const auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("%-*s | %*s | %-*s | %s\n", static_cast<int>(nameWidth), a.c_str(), static_cast<int>(valueWidth),
                    b.c_str(), static_cast<int>(targetWidth), c.c_str(), d.c_str());
    };
    row("figure", "value", "target", "result");
    row(std::string(nameWidth, '-'), std::string(valueWidth, '-'), std::string(targetWidth, '-'), "------");
    bool allPass = true;
    for (const Figure& f : figures_) {
        row(f.name, f.value, f.target, f.pass ? (*f.pass ? "PASS" : "MISS") : "");
        if (f.pass && !*f.pass) allPass = false;
    }
    return allPass;
}

}  // namespace bench
