// The console's routes, in one table: each method and path with its handler,
// and the checks every request meets before it is routed (console_api.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include <httplib.h>

#include "display_ctl/console_events.h"
#include "display_ctl/console_settings.h"

namespace display_ctl::console {

// What the handlers work with: the server's settings and its running parts.
struct RouteContext {
    const ConsoleSettings& settings;
    StateWatcher& watcher;
    std::atomic<int>& openStreams;
    std::uint16_t port = 0;  // the port bound
};

enum class Method { get, put, post };
struct Route {
    Method method;
    std::string_view path;
    void (*handle)(RouteContext& context, const httplib::Request& req, httplib::Response& res);
};

// GET /, GET /api/state, PUT /api/mode, POST /api/pattern, GET /api/events.
std::span<const Route> consoleRoutes();

// Refuses a request whose Host or token is wrong, before any route sees it.
httplib::Server::HandlerResponse beforeRouting(const RouteContext& context, const httplib::Request& req,
                                               httplib::Response& res);
// A JSON refusal for what the library refuses itself (404, 405, 413...).
void answerLibraryError(httplib::Response& res);

}  // namespace display_ctl::console
