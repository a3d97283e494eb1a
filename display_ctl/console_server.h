// The operator's console: a page and a JSON API over HTTP.
//
// How this works
// - One cpp-httplib server with a fixed pool of workers, its routes in one
//   table (console_routes.h). Every request first meets the checks of
//   console_api.h; whatever it writes goes through the same state-file code
//   as the command line (atomic mode writes, the user pattern never replacing
//   a pending one).
// - A watcher thread (console_events.h) looks at the state directory every
//   250 ms and bumps a generation number when the mode file, the pending
//   pattern or the port names change; each open event stream (GET
//   /api/events) waits for that and sends the new state. Streams are capped
//   below the worker count, so open pages never starve the other requests.
// - The page is compiled into the program (console_page.html, embedded at
//   build time): no file is read at run time and nothing is fetched from
//   anywhere else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "display_ctl/console_settings.h"

namespace display_ctl::console {

class ConsoleServer {
public:
    // Binds the address (port 0: a free one). nullptr and `error` on failure.
    static std::unique_ptr<ConsoleServer> bind(ConsoleSettings settings, std::string& error);
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "http://127.0.0.1:8024"
    [[nodiscard]] std::string origin() const;
    // Serves until stop(); false when serving failed.
    bool run();
    // Ends run() and every open event stream; callable from any thread.
    void stop();

    struct Parts;

private:
    explicit ConsoleServer(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace display_ctl::console
