// The operator's console: the rules every request meets, as pure functions.
//
// How this works
// - The server (console_server.h) hands each request's facts to these checks
//   in a fixed order and answers the first refusal: Host (403), token (401),
//   then for a state-changing request Content-Type (415) and Origin (403), and
//   finally the body (400). The body's size (413) is bounded by the server
//   itself before any of this runs. Every refusal is one line of JSON,
//   {"error": "..."}, and changes nothing.
// - The token travels as "Authorization: Bearer TOKEN", from scripts and the
//   page alike, and is compared in constant time. Never in a cookie: browsers
//   scope cookies by host, not port, so any other server on 127.0.0.1 would
//   receive it.
// - The JSON the API answers with is built here too, so that the page, the
//   events and the tests all see one shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "display_ctl/inspect/listen_address.h"
#include "display_ctl/store/mode_reading.h"
#include "display_ctl/store/state_files.h"

namespace display_ctl::console {

inline constexpr std::size_t kMostBodyBytes = 4096;
inline constexpr int kDefaultMaxStreams = 4;
inline constexpr int kMostStreams = 64;

struct Refusal {
    int status = 400;
    std::string reason;  // one line
};
using Check = std::optional<Refusal>;

// Listening on loopback, the Host header must name loopback with our port.
Check checkHost(std::string_view hostHeader, std::string_view boundHost, std::uint16_t boundPort);
// The token from "Authorization: Bearer ...".
Check checkToken(std::string_view authorization, std::string_view token);
// Content-Type must be JSON; an Origin, when sent, must be our own.
Check checkStateChange(std::string_view contentType, std::string_view origin, std::string_view hostHeader);

// An Origin, when sent, must be our own (the upload routes, whose body is an
// image, check their Content-Type by the route's body rule).
Check checkOrigin(std::string_view origin, std::string_view hostHeader);

bool sameToken(std::string_view given, std::string_view token);

// One JSON value with only JSON whitespace around it and no repeated key.
std::optional<nlohmann::json> parseStrictJson(std::string_view body);

// {"mode": N} with N a 32-bit signed integer.
std::variant<int, Refusal> parseModeBody(std::string_view body);
// {"numbers": [16 integers]}, each a 32-bit signed integer.
std::variant<PatternNumbers, Refusal> parsePatternBody(std::string_view body);

// {"error": reason}
std::string refusalBody(std::string_view reason);

// What the mode file means for the page: which button is marked.
enum class Selected { player, live, hold };
Selected selectedMode(const ModeReading& reading);
std::string_view selectedName(Selected selected);

// Bytes shown as text whatever they are: printable ASCII as it stands, a line
// end as "\n", anything else as "\xNN".
std::string escapeBytes(std::string_view bytes);

// Whether a pattern is pending, and why none can be sent (user.txt is not a
// regular file).
struct PatternState {
    bool pending = false;
    std::string blocked;  // empty: a pattern may be sent once none is pending
};

// The part of the state that changes often and that events carry:
// {"mode": {...}, "pattern": {...}}. The mode's text is null when the file
// cannot be opened; its reason is there when the file is unreadable or no
// regular file.
nlohmann::json liveState(const ModeReading& reading, const PatternState& pattern);

}  // namespace display_ctl::console
