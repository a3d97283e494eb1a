// `display_ctl serve`: runs the operator's console (console_server.h) until
// Ctrl+C or a termination signal.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display_ctl/option_reader.h"

namespace display_ctl {

struct Environment;

struct ServeCommand {
    std::string listen = "127.0.0.1:8024";
    std::optional<std::filesystem::path> tokenFile;  // nullopt: console.token in the state directory
    int maxStreams = 4;
};

Parsed<ServeCommand> parseServeArguments(std::span<const std::string> args);
std::string serveHelpText(const std::filesystem::path& defaultStateDir);
int runServe(const ServeCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
