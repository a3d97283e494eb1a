// The bridge's command line: any number of "--in <n>" pairs.
//
// Arguments are taken in pairs from the first one on. The first of a pair must
// be exactly "--in", otherwise the command line is refused (usage line, status
// 1). The second is read as "%d" reads it (leading white space, a sign, digits,
// anything after them ignored); when it is missing or does not begin with a
// number, scanning stops there and the rest is ignored. With no port given the
// bridge listens to port 0 alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace midi_bridge {

// The port numbers in command-line order, or nullopt for a refused command
// line. `arguments` excludes the program name.
[[nodiscard]] std::optional<std::vector<int>> parseCommandLine(std::span<const std::string_view> arguments);

// "Usage: <program> [--in <n>] ...\n"
[[nodiscard]] std::string usageLine(std::string_view programName);

// The integer a "%d" conversion reads from the start of `text`, if any.
[[nodiscard]] std::optional<int> scanDecimal(std::string_view text) noexcept;

}  // namespace midi_bridge
