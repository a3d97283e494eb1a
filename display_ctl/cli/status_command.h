// `display_ctl status [--json]`: the installation as it is now (status.h).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

struct StatusCommand {
    bool json = false;
};

// The arguments after "status".
Parsed<StatusCommand> parseStatusArguments(std::span<const std::string> args);

std::string statusHelpText();

// Prints the status; fails (status 1) when the state directory is not there.
int runStatus(const StatusCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
