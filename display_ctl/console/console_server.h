// The operator's console: a page and a JSON API over HTTP.
//
// How this works
// - libmicrohttpd serves on one thread of ours (run()): every socket is
//   non-blocking and polled, so a slow client costs a socket, never a worker.
//   The library is told its limits before it serves anything: memory per
//   connection (which bounds the header lines and their size), connections in
//   all (above our own cap), a timeout for silence.
// - Our own bounds on top, checked before a byte of a body is read: each
//   route's body rule (console_http.h; a Content-Length within it, no chunked
//   body), the conversion's one turn for an image upload (503 while another
//   holds it), a budget for the bodies held in all (one full-size upload and
//   the JSON bodies beside it), a deadline for a whole request's headers and body, a cap on
//   connections (per client only for peers off this machine, as everyone on
//   loopback is 127.0.0.1); at the cap the oldest connection that has not
//   shown the token is cut first.
// - The routes are one table (console_routes.h); every request first meets
//   the checks of console_api.h; whatever it writes goes through the same
//   state-file code as the command line.
// - A watcher thread (console_events.h) looks at the state directory every
//   250 ms and numbers each change; an open event stream (GET /api/events) is
//   set aside (suspended) while it has nothing to send and woken at a change
//   or once a second, so it holds no thread and no slot other requests need.
// - stop() ends run() within a tenth of a second, whatever the clients do; a
//   conversion still running is asked to stop (it looks between rows), never
//   waited for to its end.
// - The page is compiled into the program (console_page.html, embedded at
//   build time): no file is read at run time and nothing is fetched from
//   anywhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "display_ctl/console/console_settings.h"

namespace display_ctl::console {

class ConsoleServer {
public:
    // Binds the address (port 0: a free one; localhost: 127.0.0.1, then ::1
    // on the same port), or takes settings.listenSockets when they were
    // passed. nullptr and `error` on failure; a machine without the IPv6
    // loopback is no failure (see notice()).
    static std::unique_ptr<ConsoleServer> bind(ConsoleSettings settings, std::string& error);
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // The address listened on, without brackets.
    [[nodiscard]] const std::string& host() const noexcept;
    // "http://127.0.0.1:8024"
    [[nodiscard]] std::string origin() const;
    // What the console could not hold, though asked ("" when it holds all):
    // the IPv6 loopback on a machine that has none.
    [[nodiscard]] const std::string& notice() const noexcept;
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
