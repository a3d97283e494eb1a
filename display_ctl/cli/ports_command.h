// `display_ctl ports`: what the programs can be pointed at (port_listing.h).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

struct PortsCommand {};

Parsed<PortsCommand> parsePortsArguments(std::span<const std::string> args);
std::string portsHelpText();
int runPorts(const PortsCommand& command, const std::filesystem::path& stateDir, const Environment& env);
}  // namespace display_ctl
