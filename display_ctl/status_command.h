// `display_ctl status [--json]`: the installation as it is now (status.h).
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace display_ctl {

struct Environment;

struct StatusCommand {
    bool json = false;
};

// The arguments after "status"; an error phrase for the usage line on failure.
std::variant<StatusCommand, std::string> parseStatusArguments(const std::vector<std::string>& args);

std::string statusHelpText();

// Prints the status; fails (status 1) when the state directory is not there.
int runStatus(const StatusCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
