/*
 * Checks what a request brings and builds the JSON that answers it, without touching files or
 * sockets. The header checks return nothing when the request may go on and a Refusal with status
 * and reason when it may not. The body parsers go through strictJson, singleMember and int32Of in
 * turn, so modes and patterns follow the same rules for syntax, shape and range. On the way out,
 * liveState combines a mode reading and a pattern state into the shape that the page sees.
 */
#include "display_ctl/console/console_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "display_ctl/store/ascii.h"

namespace display_ctl::console {

namespace {

using nlohmann::json;


// Takes off spaces and tabs only. The result is a view into the caller's text and lives no longer
// than that.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

Refusal badRequest(std::string reason) { return {400, std::move(reason)}; }

// One JSON value with only JSON whitespace around it, and no object naming a
// key twice. The parser alone would take a NUL as the end of the text (so
// `{"mode": 2}\0garbage` passed) and keep the last of two equal keys.
std::optional<json> strictJson(std::string_view body) {
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    // One set for each object that is open, the innermost last, so equal keys clash only within
    // the same object: {"a": {"a": 1}} passes, {"a": 1, "a": 2} does not.
    std::vector<std::set<std::string>> keysSeen;
    bool repeated = false;
    const json::parser_callback_t noteKeys = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            keysSeen.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!keysSeen.empty()) keysSeen.pop_back();
            break;
        case json::parse_event_t::key:
            if (!keysSeen.empty() && !keysSeen.back().insert(parsed.get<std::string>()).second) repeated = true;
            break;
        default:
            break;
        }
        // True keeps every value; the callback only watches, and a repeat is judged after the
        // parse.
        return true;
    };
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // which the next line tests.
    json parsed = json::parse(body, noteKeys, false);
    if (parsed.is_discarded() || repeated) return std::nullopt;
    return parsed;
}

// A JSON body that is an object with exactly one member, `name`.
std::variant<json, Refusal> singleMember(std::string_view body, std::string_view name) {
    std::optional<json> strict = strictJson(body);
    if (!strict) {
        return badRequest("malformed JSON (one value, no repeated key, only whitespace around it)");
    }
    json& parsed = *strict;
    const std::string expected = "expected {\"" + std::string(name) + "\": ...}";
    // is_object comes first because size() also counts the elements of an array. As repeated keys
    // are already refused, size 1 really means one member in the text.
    if (!parsed.is_object() || parsed.size() != 1 || !parsed.contains(name)) {
        return badRequest(expected);
    }
    return std::move(parsed.at(std::string(name)));
}

std::optional<int> int32Of(const json& value) {
    // The parser stores whole numbers without a sign as unsigned and negative ones as signed, so
    // each kind is read in its own type before it is narrowed. 2147483648 is one above the largest
    // int and gives nullopt rather than wrapping round. 2.0 is a floating-point number and is
    // refused too.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(number);
    }
    return std::nullopt;
}

}  // namespace

Check checkHost(std::string_view hostHeader, std::string_view boundHost, std::uint16_t boundPort) {
    // When the console listens beyond loopback, clients may reach it under names that can't be
    // listed here, so any Host passes.
    if (!isLoopbackAddress(boundHost)) {
        return std::nullopt;
    }
    const std::string port = ":" + std::to_string(boundPort);
    // The port is part of the comparison: bound to port 8080, "LOCALHOST:8080" passes, while
    // "localhost" alone and "localhost:8081" do not.
    for (const std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                        std::string_view("[::1]")}) {
        if (equalsIgnoringCase(hostHeader, std::string(name) + port)) return std::nullopt;
    }
    // Accepts the bound address as it was given, in case it is none of the three usual names.
    if (equalsIgnoringCase(hostHeader, authority(boundHost, boundPort))) {
        return std::nullopt;
    }
    return Refusal{403, "the Host header must name this machine's loopback address with port " +
                            std::to_string(boundPort)};
}

bool sameToken(std::string_view given, std::string_view token) {
    // An empty token matches nothing, not even an empty guess. Equal lengths are also what lets
    // the loop index both texts.
    if (token.empty() || given.size() != token.size()) {
        return false;
    }
    // Every byte is looked at, so that the time taken tells nothing about
    // how much of a guess was right.
    unsigned char difference = 0;
    // Differences are gathered with OR, so a bit once set stays set and later equal bytes can't
    // clear it.
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

Check checkToken(std::string_view authorization, std::string_view token) {
    authorization = trimmed(authorization);
    constexpr std::string_view kBearer = "bearer ";
    // The scheme may be in any case. The trim above turns "Bearer " into 6 characters, fewer than
    // the prefix's 7, so a header without a token is answered as missing and not as wrong.
    if (authorization.size() <= kBearer.size() || !equalsIgnoringCase(authorization.substr(0, kBearer.size()), kBearer)) {
        return Refusal{401, "a token is needed: Authorization: Bearer TOKEN (the page asks for it)"};
    }
    if (!sameToken(trimmed(authorization.substr(kBearer.size())), token)) {
        return Refusal{401, "wrong token"};
    }
    return std::nullopt;
}

Check checkStateChange(std::string_view contentType, std::string_view origin, std::string_view hostHeader) {
    // Parameters after the semicolon don't count: "application/json; charset=utf-8" is compared as
    // "application/json". Without a semicolon, find gives npos and substr takes the whole text.
    const std::string_view mediaType = trimmed(contentType.substr(0, contentType.find(';')));
    if (!equalsIgnoringCase(mediaType, "application/json")) {
        return Refusal{415, "Content-Type must be application/json"};
    }
    return checkOrigin(origin, hostHeader);
}

std::optional<json> parseStrictJson(std::string_view body) { return strictJson(body); }

Check checkOrigin(std::string_view origin, std::string_view hostHeader) {
    if (!origin.empty() && !equalsIgnoringCase(origin, "http://" + std::string(hostHeader))) {
        return Refusal{403, "a request from another origin is refused"};
    }
    return std::nullopt;
}

std::variant<int, Refusal> parseModeBody(std::string_view body) {
    auto member = singleMember(body, "mode");
    if (auto* refusal = std::get_if<Refusal>(&member)) {
        return *refusal;
    }
    const auto mode = int32Of(std::get<json>(member));
    if (!mode) {
        return badRequest("mode must be an integer from -2147483648 to 2147483647");
    }
    return *mode;
}

std::variant<PatternNumbers, Refusal> parsePatternBody(std::string_view body) {
    auto member = singleMember(body, "numbers");
    if (auto* refusal = std::get_if<Refusal>(&member)) {
        return *refusal;
    }
    const json& numbers = std::get<json>(member);
    if (!numbers.is_array()) {
        return badRequest("numbers must be an array of 16 integers");
    }
    // The count is checked before the values: the loop below reads numbers[i] for all 16 places,
    // and on a const array an index past the end is undefined.
    if (numbers.size() != kPatternNumbers) {
        return badRequest("needs 16 numbers, got " + std::to_string(numbers.size()));
    }
    PatternNumbers values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto value = int32Of(numbers[i]);
        if (!value) {
            // Counted from 1 for people: a bad numbers[0] is reported as "number 1".
            return badRequest("number " + std::to_string(i + 1) + " is not an integer from -2147483648 to 2147483647");
        }
        values[i] = *value;
    }
    return values;
}

std::string refusalBody(std::string_view reason) {
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw while a refusal is being written.
    return json{{"error", std::string(reason)}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Selected selectedMode(const ModeReading& reading) {
    // A live bridge wins over whatever the player makes of the mode. Only then does player mode 0
    // mark the image player, and everything else is hold.
    if (reading.bridgeLive) return Selected::live;
    if (reading.playerMode == 0) return Selected::player;
    return Selected::hold;
}

std::string_view selectedName(Selected selected) {
    switch (selected) {
    case Selected::player:
        return "image player";
    case Selected::live:
        return "live";
    case Selected::hold:
        break;
    }
    // Hold leaves the switch and returns here, so a value outside the enum also gets a name.
    return "hold";
}

std::string escapeBytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Made unsigned first: a plain char may be negative, and the shift and index below would
        // then go wrong. Byte 0xE9 gives 0xE and 0x9, written as \xe9.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is doubled so that the four characters \x41 in a file can't be mistaken
        // for an escaped byte.
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        }
    }
    return text;
}

nlohmann::json liveState(const ModeReading& reading, const PatternState& pattern) {
    const Selected selected = selectedMode(reading);
    // An absent text becomes null and an empty one "", so the page can tell a file it could not
    // read from one with nothing in it. The text is escaped first because JSON strings must be
    // valid UTF-8 and the file may hold any bytes.
    json mode{
        {"exists", reading.state != ModeFileState::missing},
        {"text", reading.text ? json(escapeBytes(*reading.text)) : json(nullptr)},
        {"player", reading.playerMode},
        {"bridgeLive", reading.bridgeLive},
        {"selected", std::string(selectedName(selected))},
    };
    if (!reading.reason.empty()) mode["reason"] = reading.reason;
    return json{
        {"mode", std::move(mode)},
        {"pattern", {{"pending", pattern.pending},
                     {"blocked", pattern.blocked.empty() ? json(nullptr) : json(pattern.blocked)}}},
    };
}

}  // namespace display_ctl::console
