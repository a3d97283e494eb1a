// What a console is told when it is made: where to listen, the token, the
// state directory, the cap on event streams and where the status view comes
// from.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "display_ctl/console_api.h"

namespace display_ctl::console {

struct ConsoleSettings {
    ListenAddress listen;
    std::string token;
    std::filesystem::path stateDir;
    int maxStreams = kDefaultMaxStreams;
    std::chrono::milliseconds watchPeriod{250};
    // The status view (ports, MIDI inputs, findings); called on a worker.
    std::function<nlohmann::json()> status;
};

}  // namespace display_ctl::console
