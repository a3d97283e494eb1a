// What every route's handler works with: the server's settings and running
// parts, and the JSON refusal. Its own header so that the handlers' files
// (console_pictures) and the route table (console_routes) need not include
// each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "display_ctl/console/console_api.h"
#include "display_ctl/console/console_events.h"
#include "display_ctl/console/console_http.h"
#include "display_ctl/console/console_settings.h"

namespace display_ctl::console {

// What the handlers work with: the server's settings and its running parts.
struct RouteContext {
    const ConsoleSettings& settings;
    StateWatcher& watcher;
    std::atomic<int>& openStreams;
    std::atomic<bool>& converting;  // an uploaded image is being converted (one at a time)
    std::string boundHost;   // the address listened on, as the Host check takes it
    std::uint16_t port = 0;  // the port bound
};

// The one conversion at a time: taken from an upload's headers, before a
// byte of its body is read, and given back when its work is done (or the
// request ends without any).
class ConversionTurn {
public:
    // Nothing while another request holds the turn.
    static std::unique_ptr<ConversionTurn> take(std::atomic<bool>& converting);
    ~ConversionTurn() { converting_.store(false); }
    ConversionTurn(const ConversionTurn&) = delete;
    ConversionTurn& operator=(const ConversionTurn&) = delete;

private:
    explicit ConversionTurn(std::atomic<bool>& converting) : converting_(converting) {}
    std::atomic<bool>& converting_;
};

// A JSON answer: `body`, dumped on one line.
void answer(HttpResponse& res, int status, const nlohmann::json& body);

// A JSON refusal: {"error": reason}.
void refuse(HttpResponse& res, const Refusal& refusal);

// The rules of a request that changes state (checkStateChange), read from its headers.
Check checkWrite(const HttpRequest& req);

}  // namespace display_ctl::console
