// Checking the numbers an operator types.
//
// Everything here is strict on purpose: a mode or a pattern number that is
// not exactly a decimal integer is refused with the reason, rather than read
// the forgiving way the programs read their files, so that a typo never
// reaches a running program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace display_ctl {

// A decimal integer in the range of a signed 32-bit int: an optional '+' or
// '-' and then digits only (no spaces, no hex, no fraction). Returns the value,
// or nullopt with `problem` set to a phrase that completes "'<text>' ...",
// e.g. "is not an integer".
std::optional<int> parseInteger(std::string_view text, std::string& problem);

// An integer in [low, high]; `problem` as above ("is not in 0-127").
std::optional<int> parseIntegerIn(std::string_view text, int low, int high, std::string& problem);

// A non-negative decimal number of seconds ("30", "0.5"), at most a week.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text, std::string& problem);

}  // namespace display_ctl
