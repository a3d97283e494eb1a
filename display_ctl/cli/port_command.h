// `display_ctl port NAME DEVICE [--speed N]`: maps a port name to a device.
//
// How this works
// - With --speed the speed file <state>/NAME.speed is written first, so that a
//   program opening the new link already finds the speed it needs; then
//   <state>/NAME is made a link to DEVICE. Both steps are atomic: the speed
//   file through a temporary file and a rename, the link by creating it under
//   a temporary name and renaming it over the old entry, so a program never
//   finds the name missing or half made.
// - DEVICE may be missing (an adapter that is unplugged: the programs wait for
//   it); when it is there it must be a serial line or a pseudo-terminal, which
//   is what the programs will open. It is never opened here.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

struct PortCommand {
    std::string name;
    std::filesystem::path device;
    std::optional<unsigned long> speed;
};

// The arguments after "port".
Parsed<PortCommand> parsePortArguments(std::span<const std::string> args);

std::string portHelpText();

int runPort(const PortCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
