// The console's routes, in one table: each method and path with its handler
// and the body it takes, and the checks every request meets before it is
// routed (console_api.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "display_ctl/console/console_handler.h"
#include "display_ctl/console/console_http.h"

namespace display_ctl::console {

enum class Method { get, put, post, del };
struct Route {
    Method method;
    std::string_view path;  // a segment "{name}" matches any one segment
    void (*handle)(RouteContext& context, const HttpRequest& req, HttpResponse& res);
    // The body the route takes (none by default); checked before it is read.
    BodyRule body = {};
};

// The JSON bodies of the API: at most 4 KiB, their type checked by the route.
inline constexpr BodyRule kJsonBody{kMostBodyBytes};

// GET /, GET /api/state, PUT /api/mode, POST /api/pattern, GET /api/events,
// and the picture routes (console_pictures.h).
std::span<const Route> consoleRoutes();
// The route for a method and path (a literal path before a "{name}" one),
// the matched name put in `req.nameInPath`; `pathKnown` says whether some
// route has that path, for 405 rather than 404.
const Route* findRoute(HttpRequest& req, bool& pathKnown);
std::string_view methodName(Method method);

// Refuses a request whose Host or token is wrong, before any route sees it;
// says whether it showed the right token.
struct Admission {
    Check refusal;
    bool tokenShown = false;
};
Admission admit(const RouteContext& context, const HttpRequest& req);

}  // namespace display_ctl::console
