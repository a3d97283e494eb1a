/*
 * Splits the command line into options and pattern arguments, and converts a pattern argument to
 * an integer. parseCommandLine() walks the list once: applyOption() takes the leading arguments
 * that begin with '-' and returns a report for one it does not know, and the rest are kept as
 * text. main() calls patternArgumentValue() later, when the manual pattern is chosen.
 */
#include "player/options.h"

#include <cctype>
#include <cstdint>
#include <string_view>

namespace player {

namespace {

std::string unsupportedOptionReport(std::string_view argument) {
    std::string text = "Argument '";
    text += argument;
    text += "' not supported\n";
    text += "Supported arguments:\n-c\tConfiguration file\n";
    text += "-b\tBitmap file\n-p\tCOM port\n\n";
    return text;
}

// Applies one argument that begins with '-'; returns the report for an
// unsupported one, else an empty string.
std::string applyOption(std::string_view argument, PlayerOptions& options) {
    // A lone "-" has no letter; '\0' sends it to the default branch, which reports it.
    const char letter = argument.size() > 1 ? argument[1] : '\0';
    const std::string value{argument.size() > 2 ? argument.substr(2) : std::string_view{}};
    switch (letter) {
        case 'c':
            options.configFile = value;
            return {};
        case 'b':
            options.bitmapFile = value;
            return {};
        case 'p':
            options.port = value;
            return {};
        default:
            return unsupportedOptionReport(argument);
    }
}

}  // namespace

ParsedCommandLine parseCommandLine(std::span<const char* const> arguments) {
    ParsedCommandLine parsed;
    std::size_t next = 0;
    // An empty argument has its terminator at [0], so it ends the options and becomes the first
    // pattern argument.
    for (; next < arguments.size() && arguments[next][0] == '-'; ++next) {
        parsed.messages += applyOption(arguments[next], parsed.options);
    }
    // There is no test for '-' here, so "-5" counts as a number once an earlier argument has ended
    // the options.
    for (; next < arguments.size(); ++next) parsed.options.patternArguments.emplace_back(arguments[next]);
    return parsed;
}

int patternArgumentValue(const std::string& argument) {
    std::size_t at = 0;
    while (at < argument.size() && std::isspace(static_cast<unsigned char>(argument[at])) != 0) ++at;
    bool negative = false;
    if (at < argument.size() && (argument[at] == '+' || argument[at] == '-')) {
        negative = argument[at] == '-';
        ++at;
    }
    // Unsigned arithmetic wraps instead of overflowing; only the low bits of a
    // pattern argument are ever used.
    std::uint32_t magnitude = 0;
    for (; at < argument.size() && std::isdigit(static_cast<unsigned char>(argument[at])) != 0; ++at) {
        magnitude = magnitude * 10U + static_cast<std::uint32_t>(argument[at] - '0');
    }
    // "-5" gives 0 - 5 = 4294967291 unsigned, which converts to -5; for "4294967297" the magnitude
    // has already wrapped to 1.
    return static_cast<std::int32_t>(negative ? 0U - magnitude : magnitude);
}

}  // namespace player
