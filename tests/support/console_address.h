// The address `display_ctl serve --listen 127.0.0.1:0` prints, taken apart:
// the tests and the benchmark talk to the console it names.
#pragma once

#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace test_support {

struct PrintedAddress {
    std::string origin;  // http://127.0.0.1:PORT
    int port = 0;
    std::string token;
};

// Waits for the one line serve prints, http://127.0.0.1:PORT/?token=TOKEN;
// nullopt when it does not come or reads otherwise.
inline std::optional<PrintedAddress> printedAddress(ChildProcess& serve) {
    if (!serve.waitForStdout("\n")) return std::nullopt;
    const std::string line = serve.stdoutLines().at(0);
    const auto marker = line.find("/?token=");
    const std::string prefix = "http://127.0.0.1:";
    if (!line.starts_with(prefix) || marker == std::string::npos) return std::nullopt;
    PrintedAddress printed;
    printed.origin = line.substr(0, marker);
    printed.port = std::stoi(line.substr(prefix.size(), marker - prefix.size()));
    printed.token = line.substr(marker + 8);
    return printed;
}

}  // namespace test_support
