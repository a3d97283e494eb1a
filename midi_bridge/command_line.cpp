/*
 * Turns arguments into port numbers: parseCommandLine walks the pairs and lets scanDecimal read
 * each number, whose nullopt ends the walk but does not refuse the line.
 */
#include "midi_bridge/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace midi_bridge {

std::optional<int> scanDecimal(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    // from_chars takes a minus sign itself, so without this digit check "+-5" would pass as a
    // number.
    if (first == last || !std::isdigit(static_cast<unsigned char>(*first))) return std::nullopt;
    long long magnitude = 0;
    const std::from_chars_result scanned = std::from_chars(first, last, magnitude);
    // A number too long for int has no defined value; we settle on the nearest limit.
    constexpr long long limit = std::numeric_limits<int>::max();
    // On overflow from_chars leaves magnitude at 0, so the error code must be tested. Capping at
    // 2147483648, one past the int maximum, lets a negated value reach the int minimum exactly.
    if (scanned.ec == std::errc::result_out_of_range || magnitude > limit + 1) magnitude = limit + 1;
    const long long value = negative ? -magnitude : std::min(magnitude, limit);
    return static_cast<int>(value);
}

std::optional<std::vector<int>> parseCommandLine(std::span<const std::string_view> arguments) {
    std::vector<int> ports;
    for (std::size_t at = 0; at < arguments.size(); at += 2) {
        if (arguments[at] != "--in") return std::nullopt;
        const auto port = at + 1 < arguments.size() ? scanDecimal(arguments[at + 1]) : std::nullopt;
        if (!port) break;
        ports.push_back(*port);
    }
    // Thus "--in x" yields port 0, while "--in 3 --in x" yields just port 3.
    if (ports.empty()) ports.push_back(0);
    return ports;
}

std::string usageLine(std::string_view programName) {
    return "Usage: " + std::string(programName) + " [--in <n>] ...\n";
}

}  // namespace midi_bridge
