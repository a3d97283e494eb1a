/*
 * Checks and answers the console's HTTP requests. beforeRouting looks at each request first, then
 * a handler from kRoutes takes it. Both writing handlers keep one order: check the headers, parse
 * the body, change the state directory, poke the watcher, and answer with the state read afresh.
 * streamEvents leaves a provider behind that goes on using the RouteContext after the handler has
 * returned, so the context and its watcher must outlive open streams.
 */
#include "display_ctl/console_routes.h"

#include <array>
#include <memory>
#include <optional>

#include "display_ctl/console_api.h"
#include "display_ctl/console_page.h"
#include "display_ctl/console_state.h"
#include "display_ctl/state_files.h"

namespace display_ctl::console {

using nlohmann::json;

namespace {

// A stream whose reader has gone is only noticed when writing to it: a comment
// line this often gives its place back within a couple of seconds.
constexpr std::chrono::seconds kKeepAliveEvery{1};
constexpr std::string_view kJsonType = "application/json";

void answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, std::string(kJsonType));
}

void refuse(httplib::Response& res, const Refusal& refusal) { answer(res, refusal.status, refusalBody(refusal.reason)); }

std::string reasonForStatus(int status) {
    switch (status) {
    case 413:
        return "the body is over " + std::to_string(kMostBodyBytes) + " bytes";
    case 404:
        return "no such page or endpoint";
    case 405:
        return "method not allowed";
    default:
        break;
    }
    return "bad request";
}

// Compares with the port actually bound, since a configured port 0 says nothing about the address
// clients use.
Check checkHostOf(const RouteContext& c, const httplib::Request& req) {
    return checkHost(req.get_header_value("Host"), c.settings.listen.host, c.port);
}

// Both headers are handed on, because the browser sends the token in the cookie that servePage
// sets.
Check checkTokenOf(const RouteContext& c, const httplib::Request& req) {
    return checkToken(req.get_header_value("Authorization"), req.get_header_value("Cookie"), c.settings.token);
}

// An extra check for the two handlers that write; the reading ones do without it.
Check checkWrite(const httplib::Request& req) {
    return checkStateChange(req.get_header_value("Content-Type"), req.get_header_value("Origin"),
                            req.get_header_value("Host"));
}

}  // namespace

// Host for every request, the token for the API (the page checks its own).
httplib::Server::HandlerResponse beforeRouting(const RouteContext& c, const httplib::Request& req,
                                               httplib::Response& res) {
    Check refusal = checkHostOf(c, req);
    // The token is looked at only once the host has passed. The page at "/" is outside "/api/", so
    // it can still be opened with the token in its address.
    if (!refusal && req.path.starts_with("/api/")) refusal = checkTokenOf(c, req);
    // Unhandled lets the library go on to the routes; Handled below ends the request with the
    // refusal.
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, *refusal);
    return httplib::Server::HandlerResponse::Handled;
}

namespace {

void servePage(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
    // A right token in the address is exchanged for a cookie and a redirect to "/". The browser's
    // next request has no token parameter and takes the cookie path below, so the token does not
    // stay in the address bar.
    if (req.has_param("token")) {
        if (!sameToken(req.get_param_value("token"), c.settings.token)) {
            refuse(res, {401, "wrong token"});
            return;
        }
        res.status = 303;
        res.set_header("Location", "/");
        // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps the browser from
        // sending it with requests that other sites start.
        res.set_header("Set-Cookie",
                       std::string(kSessionCookie) + "=" + c.settings.token + "; Path=/; HttpOnly; SameSite=Strict");
        return;
    }
    // Plain text, not the JSON of the API's refusals, because a person reads this in the browser.
    if (const Check refusal = checkTokenOf(c, req)) {
        res.status = 401;
        res.set_content("Open the address that display_ctl serve printed (it carries the token).\n",
                        "text/plain; charset=utf-8");
        return;
    }
    // What is not listed is blocked by default-src, so a page that begins to load something from
    // elsewhere needs an entry here. Script and style are allowed only inline, and requests only
    // to the console itself.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_content(std::string(kConsolePage), "text/html; charset=utf-8");
}

void serveState(RouteContext& c, const httplib::Request&, httplib::Response& res) {
    json state = currentLiveState(c.settings.stateDir);
    // The status function may be unset; the answer then carries an empty object, so the key is
    // there either way.
    state["status"] = c.settings.status ? c.settings.status() : json::object();
    answer(res, 200, dumped(state));
}

void setMode(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
    if (const Check refusal = checkWrite(req)) {
        refuse(res, *refusal);
        return;
    }
    const auto parsed = parseModeBody(req.body);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        refuse(res, *refusal);
        return;
    }
    // The number is written as text with a line end: a parsed 2 becomes "2\n".
    const Status written =
        writeFileAtomically(c.settings.stateDir, kModeFileName, std::to_string(std::get<int>(parsed)) + "\n");
    if (!written.ok()) {
        refuse(res, {500, written.error});
        return;
    }
    // Open streams hear of the change now and not only after the watcher's next period.
    c.watcher.poke();
    answer(res, 200, dumped(currentLiveState(c.settings.stateDir)));
}

void sendPattern(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
    if (const Check refusal = checkWrite(req)) {
        refuse(res, *refusal);
        return;
    }
    const auto parsed = parsePatternBody(req.body);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        refuse(res, *refusal);
        return;
    }
    // Asked first so that the answer can give the exact reason. The state may still change before
    // the submission, so its own outcomes are handled as well.
    const PatternState before = readPatternState(c.settings.stateDir);
    if (!before.blocked.empty()) {
        refuse(res, {409, before.blocked});
        return;
    }
    const auto& numbers = std::get<PatternNumbers>(parsed);
    const SubmitResult result = submitUserPattern(c.settings.stateDir, numbers, WaitPolicy{std::nullopt, {}});
    // Each case but submitted answers and returns, so the code after the switch runs only for a
    // pattern that went in. A conflict with what is in the directory gives 409, a failed
    // submission 500.
    switch (result.outcome) {
    case SubmitOutcome::submitted:
        break;
    case SubmitOutcome::refusedPending:
    case SubmitOutcome::timedOut:
        refuse(res, {409, "a user pattern is pending: the image player has not taken it yet"});
        return;
    case SubmitOutcome::refusedNotRegular:
        refuse(res, {409, result.error});
        return;
    case SubmitOutcome::failed:
        refuse(res, {500, result.error});
        return;
    }
    c.watcher.poke();
    json body = currentLiveState(c.settings.stateDir);
    // The live state is extended with the numbers as they were parsed, so the client sees what was
    // sent.
    body["numbers"] = numbers;
    answer(res, 200, dumped(body));
}

void streamEvents(RouteContext& c, const httplib::Request&, httplib::Response& res) {
    // The provider below holds the slot, so the place stays taken until the library drops the
    // provider, not just until this handler returns.
    auto slot = StreamSlot::take(c.openStreams, c.settings.maxStreams);
    if (!slot) {
        refuse(res, {503, "too many event streams are open (at most " + std::to_string(c.settings.maxStreams) + ")"});
        return;
    }
    // Empty until the first event is out. It lives behind a pointer because the library calls the
    // provider again and again, and the generation must last from one call to the next.
    auto sent = std::make_shared<std::optional<std::uint64_t>>();
    res.set_chunked_content_provider(
        "text/event-stream", [&c, slot, sent](std::size_t, httplib::DataSink& sink) {
            std::optional<StateWatcher::Snapshot> next;
            if (!*sent) {
                // A new stream gets the present state at once instead of waiting for a change.
                next = c.watcher.current();
            } else {
                next = c.watcher.waitForChange(**sent, kKeepAliveEvery);
            }
            // Looked at after the wait, which a stop cuts short; otherwise that early end would
            // pass for a quiet second.
            if (c.watcher.stopping()) {
                sink.done();
                return true;
            }
            // A line that begins with a colon is a comment in an event stream, which the browser
            // ignores.
            const std::string text = next ? eventText(next->data) : std::string(": still here\n\n");
            // Changes made between two calls are merged: a stream that sent generation 5 and finds
            // 8 sends only 8.
            if (next) *sent = next->generation;
            // A failed write returns false, which makes the library end the stream.
            return sink.write(text.data(), text.size());
        });
}

const std::array kRoutes{
    Route{Method::get, "/", servePage},
    Route{Method::get, "/api/state", serveState},
    Route{Method::put, "/api/mode", setMode},
    Route{Method::post, "/api/pattern", sendPattern},
    Route{Method::get, "/api/events", streamEvents},
};

}  // namespace

// The table lives as long as the program, so the span stays valid.
std::span<const Route> consoleRoutes() { return kRoutes; }

void answerLibraryError(httplib::Response& res) {
    // Only an empty body is filled, so a handler's own refusal, such as a 409 with its reason,
    // keeps its text, while the library's bare 404 becomes "no such page or endpoint".
    if (res.body.empty()) answer(res, res.status, refusalBody(reasonForStatus(res.status)));
}

}  // namespace display_ctl::console
