// `display_ctl token new`: a fresh console token, placed safely
// (console_token.h), for when the old one is weak or has been seen.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

struct TokenCommand {
    std::optional<std::filesystem::path> tokenFile;  // nullopt: console.token in the state directory
};

Parsed<TokenCommand> parseTokenArguments(std::span<const std::string> args);
std::string tokenHelpText(const std::filesystem::path& defaultStateDir);
int runToken(const TokenCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
