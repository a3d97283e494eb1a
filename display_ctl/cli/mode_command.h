// `display_ctl mode [N]`: shows the mode as the programs read it, or sets it
// (mode.txt written in one atomic step).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

struct ModeCommand {
    std::optional<int> newMode;  // nullopt: show the mode
};

Parsed<ModeCommand> parseModeArguments(std::span<const std::string> args);
std::string modeHelpText();
int runMode(const ModeCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
