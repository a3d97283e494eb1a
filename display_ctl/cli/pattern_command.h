// `display_ctl pattern`: hands the image player a user pattern (user.txt),
// never replacing one it has not taken yet.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"
#include "display_ctl/store/state_files.h"

namespace display_ctl {

struct Environment;

inline constexpr std::chrono::seconds kDefaultPatternWait{30};

struct PatternCommand {
    std::optional<PatternNumbers> numbers;  // given on the command line
    std::optional<std::string> source;      // --from FILE, "-" for standard input
    std::optional<std::chrono::milliseconds> waitLimit = kDefaultPatternWait;  // nullopt: --no-wait
};

Parsed<PatternCommand> parsePatternArguments(std::span<const std::string> args);
std::string patternHelpText();
int runPattern(const PatternCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
