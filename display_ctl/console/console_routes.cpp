#include "display_ctl/console/console_routes.h"

#include <array>
#include <memory>
#include <optional>

#include "display_ctl/console/console_api.h"
#include "display_ctl/console/console_page.h"
#include "display_ctl/console/console_events.h"
#include "display_ctl/console/console_pictures.h"
#include "display_ctl/store/picture_library.h"
#include "platform/runtime_dir.h"
#include "display_ctl/console/console_state.h"
#include "display_ctl/store/state_files.h"

namespace display_ctl::console {

using nlohmann::json;

namespace {

// A stream whose reader has gone is only noticed when writing to it: a comment
// line this often gives its place back within a couple of seconds.
constexpr std::chrono::seconds kKeepAliveEvery{1};
// The tallest picture the "Now showing" strip is sent (3 bytes a row).
constexpr int kShowingRowsMost = 65536;

Check checkTokenOf(const RouteContext& c, const HttpRequest& req) {
    return checkToken(req.header("Authorization"), c.settings.token);
}

}  // namespace

// Host for every request, the token for the API. The page itself holds no
// secret: it is served to whoever names this machine, and asks for the token.
Admission admit(const RouteContext& c, const HttpRequest& req) {
    Admission admission;
    admission.refusal = checkHost(req.header("Host"), c.boundHost, c.port);
    const bool tokenRight = !checkTokenOf(c, req);
    admission.tokenShown = !admission.refusal && tokenRight;
    if (!admission.refusal && req.path.starts_with("/api/") && !tokenRight) admission.refusal = checkTokenOf(c, req);
    return admission;
}

namespace {

// The page takes the token from the printed address (?token=), keeps it in
// the tab's session storage (readable by this origin only) and takes it out
// of the address bar; it never travels in a cookie.
void servePage(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    if (const auto given = req.queryValue("token"); given && !sameToken(*given, c.settings.token)) {
        refuse(res, {401, "wrong token"});
        return;
    }
    res.setHeader("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.setContent(std::string(kConsolePage), "text/html; charset=utf-8");
}

void serveState(RouteContext& c, const HttpRequest&, HttpResponse& res) {
    json state = currentLiveState(c.settings.stateDir);
    state["status"] = c.settings.status ? c.settings.status() : json::object();
    state["programs"] = programsView(platform::runtimeDirectoryFor(c.settings.stateDir));
    answer(res, 200, state);
}

void changeMode(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    if (const Check refusal = checkWrite(req)) {
        refuse(res, *refusal);
        return;
    }
    const auto parsed = parseModeBody(req.body);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        refuse(res, *refusal);
        return;
    }
    const Status written = setMode(c.settings.stateDir, std::get<int>(parsed));
    if (!written.ok()) {
        refuse(res, {500, written.error});
        return;
    }
    c.watcher.poke();
    answer(res, 200, currentLiveState(c.settings.stateDir));
}

void sendPattern(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    if (const Check refusal = checkWrite(req)) {
        refuse(res, *refusal);
        return;
    }
    const auto parsed = parsePatternBody(req.body);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        refuse(res, *refusal);
        return;
    }
    const PatternState before = readPatternState(c.settings.stateDir);
    if (!before.blocked.empty()) {
        refuse(res, {409, before.blocked});
        return;
    }
    const auto& numbers = std::get<PatternNumbers>(parsed);
    const SubmitResult result = submitUserPattern(c.settings.stateDir, numbers, WaitPolicy{std::nullopt, {}});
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
    body["numbers"] = numbers;
    answer(res, 200, body);
}

void streamEvents(RouteContext& c, const HttpRequest&, HttpResponse& res) {
    auto slot = StreamSlot::take(c.openStreams, c.settings.maxStreams);
    if (!slot) {
        refuse(res, {503, "too many event streams are open (at most " + std::to_string(c.settings.maxStreams) + ")"});
        return;
    }
    res.setHeader("Content-Type", "text/event-stream");
    // Asked whenever the stream may send: the state and the programs when
    // they are new to this stream, a comment line when it has been quiet for
    // a while, else nothing.
    struct Following {
        std::shared_ptr<StreamSlot> slot;
        std::optional<std::uint64_t> stateSent;
        std::optional<std::uint64_t> programsSent;
        std::chrono::steady_clock::time_point lastWrite;
    };
    auto following = std::make_shared<Following>(Following{std::move(slot), std::nullopt, std::nullopt, {}});
    res.stream = [&c, following]() -> std::optional<std::string> {
        if (c.watcher.stopping()) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        const StateWatcher::Snapshot snapshot = c.watcher.current();
        std::string events;
        if (following->stateSent != snapshot.stateGeneration) {
            following->stateSent = snapshot.stateGeneration;
            events += eventText(snapshot.data);
        }
        if (following->programsSent != snapshot.programsGeneration) {
            following->programsSent = snapshot.programsGeneration;
            events += eventText(snapshot.programs, "programs");
        }
        if (!events.empty()) {
            following->lastWrite = now;
            return events;
        }
        if (now - following->lastWrite >= kKeepAliveEvery) {
            following->lastWrite = now;
            return std::string(": still here\n\n");
        }
        return std::string();
    };
}

// The picture the image player plays, read from the file its status entry
// names by the player's own rules: {"picture", "version", "rows", "bits"}.
void serveShowingPicture(RouteContext& c, const HttpRequest&, HttpResponse& res) {
    const nlohmann::json programs = programsView(platform::runtimeDirectoryFor(c.settings.stateDir));
    const nlohmann::json& player = programs["bitmap_player"];
    if (!player["running"].get<bool>() || !player["picture"].is_string()) {
        refuse(res, {404, "the image player plays no picture now"});
        return;
    }
    const std::string path = player["picture"].get<std::string>();
    auto read = readPlayableBitmap(path, "the picture the image player plays is not there");
    if (const auto* problem = std::get_if<std::string>(&read)) {
        refuse(res, {409, *problem});
        return;
    }
    const BitmapPicture& picture = std::get<CheckedBitmap>(read).picture;
    if (picture.rowCount > kShowingRowsMost) {
        refuse(res, {409, "the picture has " + std::to_string(picture.rowCount) + " rows, more than the strip draws (" +
                              std::to_string(kShowingRowsMost) + ")"});
        return;
    }
    json body = pixelsJson(picture.rowCount, [&](int row, int column) { return picture.isLit(row, column); });
    body["picture"] = path;
    body["version"] = player.value("pictureVersion", "");
    answer(res, 200, body);
}

const std::array kRoutes{
    Route{Method::get, "/", servePage},
    Route{Method::get, "/api/state", serveState},
    Route{Method::put, "/api/mode", changeMode, kJsonBody},
    Route{Method::post, "/api/pattern", sendPattern, kJsonBody},
    Route{Method::get, "/api/events", streamEvents},
    Route{Method::get, "/api/showing/picture", serveShowingPicture},
    Route{Method::get, "/api/pictures", listPictures},
    Route{Method::post, "/api/pictures/preview", previewUpload, kImageBody},
    Route{Method::post, "/api/pictures/text", textPicture, kJsonBody},
    Route{Method::post, "/api/pictures/{name}", saveUpload, kImageBody},
    Route{Method::post, "/api/pictures/{name}/play", playNamedPicture, kJsonBody},
    Route{Method::del, "/api/pictures/{name}", removeNamedPicture, kJsonBody},
};

// Whether `path` is `pattern`, whose segment "{name}" (at most one) matches
// any one non-empty segment, put in `name`.
bool pathMatches(std::string_view pattern, std::string_view path, std::string& name) {
    const std::size_t slot = pattern.find("{name}");
    if (slot == std::string_view::npos) return pattern == path;
    const std::string_view before = pattern.substr(0, slot);
    const std::string_view after = pattern.substr(slot + 6);
    if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
        return false;
    }
    const std::string_view segment = path.substr(before.size(), path.size() - before.size() - after.size());
    if (segment.find('/') != std::string_view::npos) return false;
    name = segment;
    return true;
}

}  // namespace

std::span<const Route> consoleRoutes() { return kRoutes; }

const Route* findRoute(HttpRequest& req, bool& pathKnown) {
    const Route* chosen = nullptr;
    std::string chosenName;
    pathKnown = false;
    for (const Route& route : kRoutes) {
        std::string name;
        if (!pathMatches(route.path, req.path, name)) continue;
        pathKnown = true;
        if (methodName(route.method) != req.method) continue;
        const bool literal = route.path.find("{name}") == std::string_view::npos;
        if (chosen == nullptr || literal) {
            chosen = &route;
            chosenName = name;
        }
        if (literal) break;
    }
    if (chosen != nullptr) req.nameInPath = chosenName;
    return chosen;
}

std::string_view methodName(Method method) {
    switch (method) {
    case Method::del:
        return "DELETE";
    case Method::put:
        return "PUT";
    case Method::post:
        return "POST";
    case Method::get:
        break;
    }
    return "GET";
}

}  // namespace display_ctl::console
