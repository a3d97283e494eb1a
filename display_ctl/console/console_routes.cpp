#include "display_ctl/console/console_routes.h"

#include <array>
#include <memory>
#include <optional>
#include <variant>

#include "display_ctl/console/console_api.h"
#include "display_ctl/console/console_page.h"
#include "display_ctl/console/console_events.h"
#include "display_ctl/console/console_pictures.h"
#include "display_ctl/console/console_programme.h"
#include "display_ctl/store/picture_library.h"
#include "platform/runtime_dir.h"
#include "display_ctl/console/console_state.h"
#include "display_ctl/store/state_files.h"
#include "state/state_entries.h"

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

// The view the watcher keeps: nothing is gathered per request.
void serveState(RouteContext& c, const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.setContent(c.watcher.current().answer, "application/json");
}

// After a write of our own: the state as the watcher sees it now, with its sequence.
void answerState(RouteContext& c, HttpResponse& res, json extra = json::object()) {
    c.watcher.poke();
    json body = json::parse(c.watcher.current().data, nullptr, false);
    if (body.is_discarded()) body = currentLiveState(c.settings.stateDir);
    for (auto& [key, value] : extra.items()) body[key] = value;
    answer(res, 200, body);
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
    answerState(c, res);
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
        c.watcher.poke();  // the view says so from now on, whatever inotify has yet to tell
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
        c.watcher.poke();
        refuse(res, {409, result.error});
        return;
    case SubmitOutcome::failed:
        refuse(res, {500, result.error});
        return;
    }
    answerState(c, res, {{"numbers", numbers}});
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
        std::optional<std::uint64_t> librarySent;
        std::optional<std::uint64_t> statusSent;
        std::chrono::steady_clock::time_point lastWrite;
    };
    auto following = std::make_shared<Following>(
        Following{std::move(slot), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}});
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
        // The library and the status view travel as their sequence only: the
        // page asks for them (GET /api/pictures, /api/state) when they change.
        const std::string sequence = "{\"sequence\": " + std::to_string(snapshot.generation) + "}";
        if (following->librarySent != snapshot.libraryGeneration) {
            const bool first = !following->librarySent;
            following->librarySent = snapshot.libraryGeneration;
            if (!first) events += eventText(sequence, "library");
        }
        if (following->statusSent != snapshot.statusGeneration) {
            const bool first = !following->statusSent;
            following->statusSent = snapshot.statusGeneration;
            if (!first) events += eventText(sequence, "status");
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

// Whether the file a status entry names is one the strip may show:
// picture.bmp or a library picture of our state directory. Anyone in the
// operators' group may write that entry; no other file is read for it.
bool isShowablePicture(const std::filesystem::path& stateDir, const std::string& named) {
    std::error_code failed;
    const std::filesystem::path dir = std::filesystem::absolute(stateDir, failed).lexically_normal();
    if (failed) return false;
    const std::filesystem::path path = std::filesystem::path(named).lexically_normal();
    if (path == state::picturePath(dir)) return true;
    return path.parent_path() == state::pictureLibraryPath(dir) &&
           state::pictureNameOfFile(path.filename().string()).has_value();
}

// The file of the pass the device shows: the player's file while it is still
// that version, else the library picture that is the same file (picture.bmp
// is a hard link to the picture played, and the one it replaces is kept).
std::variant<CheckedBitmap, std::string> readPassPicture(const std::filesystem::path& stateDir, const json& pass) {
    const std::string version = pass["version"].get<std::string>();
    const std::string path = pass["path"].get<std::string>();
    const auto sameVersion = [&version](const CheckedBitmap& bitmap) {
        return version.starts_with(std::to_string(bitmap.identity.device) + "-" +
                                   std::to_string(bitmap.identity.inode) + "-");
    };
    auto read = readPlayableBitmap(path, "the picture the image player plays is not there");
    if (const auto* bitmap = std::get_if<CheckedBitmap>(&read); bitmap != nullptr && sameVersion(*bitmap)) return read;
    if (pass["name"].is_string()) {
        auto kept = readLibraryPicture(stateDir, pass["name"].get<std::string>());
        if (const auto* bitmap = std::get_if<CheckedBitmap>(&kept); bitmap != nullptr && sameVersion(*bitmap)) {
            return kept;
        }
    }
    if (std::holds_alternative<std::string>(read)) return read;
    return std::string("the picture this pass plays has been replaced and is not in the library");
}

// The picture the device shows: the file of the pass its last row came from,
// read by the player's own rules: {"picture", "name", "version", "rows", "bits"}.
void serveShowingPicture(RouteContext& c, const HttpRequest&, HttpResponse& res) {
    const json programs = json::parse(c.watcher.current().programs, nullptr, false);
    const json player = programs.is_object() ? programs.value("bitmap_player", json::object()) : json::object();
    if (!player.value("running", false) || !player.contains("passPicture") || !player["passPicture"].is_object()) {
        refuse(res, {404, "the image player plays no picture now"});
        return;
    }
    const json& pass = player["passPicture"];
    if (!isShowablePicture(c.settings.stateDir, pass["path"].get<std::string>())) {
        refuse(res, {409, "the image player plays a file that is neither picture.bmp nor a library picture: not shown"});
        return;
    }
    auto read = readPassPicture(c.settings.stateDir, pass);
    if (const auto* problem = std::get_if<std::string>(&read)) {
        refuse(res, {409, *problem});
        return;
    }
    const common::BitmapPicture& picture = std::get<CheckedBitmap>(read).picture;
    if (picture.rowCount > kShowingRowsMost) {
        refuse(res, {409, "the picture has " + std::to_string(picture.rowCount) + " rows, more than the strip draws (" +
                              std::to_string(kShowingRowsMost) + ")"});
        return;
    }
    json body = pixelsJson(picture.rowCount, [&](int row, int column) { return picture.isLit(row, column); });
    body["picture"] = pass["path"];
    body["name"] = pass["name"];
    body["version"] = pass["version"];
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
    Route{Method::post, "/api/pictures/{name}/restore", restoreNamedPicture, kJsonBody},
    Route{Method::del, "/api/pictures/{name}", removeNamedPicture, kJsonBody},
    Route{Method::get, "/api/programme", serveProgramme},
    Route{Method::put, "/api/programme", setProgramme, kJsonBody},
    Route{Method::post, "/api/programme/pause", pauseProgramme, kJsonBody},
    Route{Method::post, "/api/programme/resume", resumeProgramme, kJsonBody},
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
