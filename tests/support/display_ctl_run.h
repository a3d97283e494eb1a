// display_ctl run in-process, as its main() would run it, with its output,
// its messages and its exit status caught. Only for tests that link
// display_ctl_core.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "display_ctl/cli/cli.h"
#include "display_ctl/store/environment.h"

namespace test_support {

struct DisplayCtlResult {
    int status = -1;
    std::string out;
    std::string err;
};

// What the run takes from outside besides its streams (Environment's fields).
struct DisplayCtlSettings {
    std::filesystem::path defaultStateDir = "/nonexistent/default-state-dir";
    std::filesystem::path devRoot = "/dev";
    std::function<std::vector<devices::MidiPortInfo>()> systemMidiInputs{};
    std::chrono::milliseconds patternPollInterval{20};
};

// Runs display_ctl with `args` (the tool's options first), `input` as its
// standard input.
inline DisplayCtlResult runDisplayCtlInProcess(const std::vector<std::string>& args,
                                               const DisplayCtlSettings& settings = {},
                                               const std::string& input = "") {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in{input};
    const display_ctl::Environment env{
        .out = out,
        .err = err,
        .in = in,
        .defaultStateDir = settings.defaultStateDir,
        .devRoot = settings.devRoot,
        .systemMidiInputs = settings.systemMidiInputs,
        .patternPollInterval = settings.patternPollInterval,
    };
    DisplayCtlResult result;
    result.status = display_ctl::runDisplayCtl(args, env);
    result.out = out.str();
    result.err = err.str();
    return result;
}

}  // namespace test_support
