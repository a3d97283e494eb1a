// The display_ctl command line: parsing into a command, and running it.
//
// How this works
// - parseCommandLine() turns the arguments (without the program name) into an
//   Invocation or a UsageError; it reads no files. The tool's own options
//   (--dir, --help, --version) come before the command's name; the rest goes
//   to that command's row of the table (commands.h), read by the one option
//   reader (option_reader.h). Options are long options ("--wait 5" or
//   "--wait=5") plus -h, so that any other argument starting with '-' is a
//   value: "-1" is a number for `mode` and `pattern`. "--" ends the options.
// - runDisplayCtl() parses and runs, printing results on `out` and problems
//   on `err` (one line each), and returns the exit status (environment.h):
//   0 on success, 1 when the command failed, 2 on a usage error. Everything
//   the run needs from outside comes in through Environment, so tests run it
//   in-process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "display_ctl/cli/commands.h"
#include "display_ctl/store/environment.h"

namespace display_ctl {

struct Invocation {
    std::optional<std::filesystem::path> stateDir;  // --dir
    Command command;
};
struct UsageError {
    std::string message;  // one line, starting with "display_ctl"
};

std::variant<Invocation, UsageError> parseCommandLine(const std::vector<std::string>& args);

int runDisplayCtl(const std::vector<std::string>& args, const Environment& env);

}  // namespace display_ctl
