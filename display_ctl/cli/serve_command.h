// `display_ctl serve`: runs the operator's console (console_server.h) until
// Ctrl+C or a termination signal.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"
#include "display_ctl/inspect/listen_address.h"

namespace display_ctl {

struct Environment;

struct ServeCommand {
    std::string listen{console::kDefaultListen};
    std::optional<std::filesystem::path> tokenFile;  // nullopt: console.token in the state directory
    int maxStreams = 4;
};

Parsed<ServeCommand> parseServeArguments(std::span<const std::string> args);
std::string serveHelpText(const std::filesystem::path& defaultStateDir);
// One line when the console is heard beyond this machine (a non-loopback
// address): what it opens. Empty on loopback.
std::string openingWarning(const std::string& host);
int runServe(const ServeCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
