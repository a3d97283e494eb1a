// The console's requests and answers as the routes see them, free of the
// HTTP library, and the rule each route sets for the body it takes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace display_ctl::console {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    HeaderList headers;
    HeaderList query;  // decoded
    std::string body;
    std::string nameInPath;  // what a route's "{name}" segment matched

    // The first header of that name (any case), or "".
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> queryValue(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string body;
    // An open-ended answer (an event stream): asked for more whenever the
    // stream may send; "" means nothing yet (asked again later), nullopt ends
    // it. Never blocks: the server's one thread serves everyone.
    std::function<std::optional<std::string>()> stream;
    // Work too long for the server's one thread (an image's conversion): run
    // on a thread of its own while the connection waits, and it fills in the
    // answer. What it uses must outlive the request (the request itself does).
    // It ends soon once its stop is asked (the server stopping).
    std::function<void(HttpResponse&, std::stop_token)> work;

    void setHeader(std::string name, std::string value);
    void setContent(std::string text, std::string type);
};

// What a route takes as a body, checked from the headers before a byte of it
// is read: at most `most` bytes, always with a Content-Length (a chunked body
// is refused everywhere). With `mediaTypes` set, the Content-Type must be one
// of them ("image/*" takes any image type), else 415 before reading; without,
// the route checks the type itself (JSON routes answer 415 in their order of
// checks). With `convertsImage`, the request takes the one conversion's turn
// from its headers too (503 with Retry-After while another holds it), so at
// most one image body is ever read at a time.
struct BodyRule {
    std::size_t most = 0;
    std::span<const std::string_view> mediaTypes = {};
    bool convertsImage = false;
};

// An address's %HH escapes decoded, except %00, which stays as written: a
// decoded NUL would cut a name short wherever it is read as C text, and
// "%00" is no character a name may hold, so it is refused whole.
std::string percentDecodedKeepingNul(std::string_view text);

// The media type of a Content-Type value, parameters and blanks left out, in
// lower case: "application/json; charset=utf-8" -> "application/json".
std::string mediaTypeOf(std::string_view contentType);
bool acceptsMediaType(const BodyRule& rule, std::string_view contentType);

}  // namespace display_ctl::console
