// What a console is told when it is made: where to listen, the token, the
// state directory, the cap on event streams, where the status view comes
// from, and the bounds of its HTTP door.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_ctl/console/console_api.h"
#include "platform/unique_descriptor_posix.h"

namespace display_ctl::console {

struct ConsoleSettings {
    ListenAddress listen;
    std::string token;
    std::filesystem::path stateDir;
    int maxStreams = kDefaultMaxStreams;
    std::chrono::milliseconds watchPeriod{250};
    // The status view (ports, MIDI inputs, findings); called on the server's thread.
    std::function<nlohmann::json()> status;
    // Sockets already listening (passed by systemd); `listen` is then unused.
    std::shared_ptr<std::vector<platform::UniqueDescriptor>> listenSockets = nullptr;
    // The door's bounds.
    int maxConnections = 64;         // in all; at the cap the oldest without the token goes
    int maxConnectionsPerPeer = 8;   // for a peer off this machine
    std::chrono::milliseconds requestDeadline{10000};  // headers and body, whole
    std::size_t connectionMemory = 32 * 1024;          // per connection: request line and headers
    // Called on the conversion's thread before an uploaded image is
    // converted, with the conversion's stop: lets a test hold a conversion
    // while it asks for another, or while the console stops.
    std::function<void(std::stop_token)> beforeConverting = nullptr;
};

}  // namespace display_ctl::console
