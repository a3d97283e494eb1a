/*
 * Turns text into numbers, refusing whatever does not match in full. The integer parser checks
 * sign and digits itself before converting; the ranged one runs it first and then tests the
 * bounds. Each parser returns nullopt and fills `problem` on refusal, and leaves `problem`
 * untouched on success.
 */
#include "display_ctl/store/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace display_ctl {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> parseInteger(std::string_view text, std::string& problem) {
    if (text.empty()) {
        problem = "is empty, not an integer";
        return std::nullopt;
    }
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Covers a lone sign, and a second one as in "+-5", which from_chars would otherwise read as
    // -5.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
        problem = "is not an integer";
        return std::nullopt;
    }
    // from_chars takes no '+', so the sign is applied here; a 64-bit
    // intermediate keeps the range check simple and exact.
    long long magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const long long value = negative ? -magnitude : magnitude;
    // Digits too many for 64 bits show up in `error`; the limits catch the rest. "-2147483648"
    // passes because 2147483648 fits the wide type before it is negated.
    if (error != std::errc{} || end != digits.data() + digits.size() ||
        value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        problem = "is out of range (-2147483648 to 2147483647)";
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<int> parseIntegerIn(std::string_view text, int low, int high, std::string& problem) {
    const auto value = parseInteger(text, problem);
    if (!value) {
        return std::nullopt;
    }
    if (*value < low || *value > high) {
        problem = "is not in " + std::to_string(low) + "-" + std::to_string(high);
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text, std::string& problem) {
    constexpr double kMostSeconds = 7 * 24 * 3600.0;
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars also reads "inf" and "nan", so finiteness is tested separately. The leading '-'
    // test turns away "-0" too.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
        text.front() == '-') {
        problem = "is not a number of seconds";
        return std::nullopt;
    }
    if (seconds > kMostSeconds) {
        problem = "is more than a week";
        return std::nullopt;
    }
    // Rounds to the nearest millisecond: "1.2346" gives 1235, and "0.0004" gives 0.
    return std::chrono::milliseconds{std::llround(seconds * 1000.0)};
}

}  // namespace display_ctl
