#include "display_ctl/console_server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <httplib.h>

#include "devices/console_control.h"
#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "display_ctl/console_page.h"
#include "display_ctl/console_status.h"
#include "display_ctl/console_token.h"
#include "display_ctl/numbers.h"
#include "display_ctl/port_listing.h"

namespace display_ctl::console {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kMostStreams = 64;
// Beyond the event streams: enough for a few pages' and scripts' requests at once.
constexpr int kSpareWorkers = 6;
// A stream whose reader has gone is only noticed when writing to it: a comment
// line this often gives its place back within a couple of seconds.
constexpr std::chrono::seconds kKeepAliveEvery{1};
constexpr std::string_view kJsonType = "application/json";

std::string dumped(const json& value) {
    // File names and other bytes from the state directory need not be UTF-8.
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---- the state directory as the console sees it ----------------------------

ModeReading readMode(const fs::path& stateDir, std::optional<std::string>& text) {
    const platform::EntryReading entry = platform::readEntry(state::modePath(stateDir), state::kModeRule);
    text = state::modeTextOf(entry);
    if (!text) {
        ModeReading reading;
        reading.state = entry.state == platform::EntryState::missing ? ModeFileState::missing : ModeFileState::unopenable;
        reading.reason = entry.reason;
        return reading;
    }
    return modeReadingOf(*text);
}

PatternState readPatternState(const fs::path& stateDir) {
    if (auto refusal = userPatternRefusal(stateDir)) {
        return {false, std::move(*refusal)};
    }
    const auto entry = platform::examineEntry(state::userPatternPath(stateDir), state::kUserPatternRule.followLinks);
    return {entry.state == platform::EntryState::ok, {}};
}

json currentLiveState(const fs::path& stateDir) {
    std::optional<std::string> bytes;
    const ModeReading reading = readMode(stateDir, bytes);
    return liveState(bytes, reading, readPatternState(stateDir));
}

// ---- events ----------------------------------------------------------------

// Looks at the state directory every period (or at once when poked) and
// numbers each change, so that every stream can tell what it has not sent.
class StateWatcher {
public:
    struct Snapshot {
        std::uint64_t generation = 0;
        std::string data;  // one line of JSON
    };

    StateWatcher(fs::path stateDir, std::chrono::milliseconds period)
        : stateDir_(std::move(stateDir)), period_(period) {
        refresh();
        thread_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
    }
    ~StateWatcher() { stop(); }
    StateWatcher(const StateWatcher&) = delete;
    StateWatcher& operator=(const StateWatcher&) = delete;

    Snapshot current() const {
        const std::lock_guard lock{mutex_};
        return snapshot_;
    }

    // The snapshot once its generation differs from `seen`, or nullopt after
    // `limit` or once stopping.
    std::optional<Snapshot> waitForChange(std::uint64_t seen, std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        changed_.wait_for(lock, limit, [&] { return stopping_ || snapshot_.generation != seen; });
        if (stopping_ || snapshot_.generation == seen) return std::nullopt;
        return snapshot_;
    }

    bool stopping() const {
        const std::lock_guard lock{mutex_};
        return stopping_;
    }

    void poke() {
        refresh();
    }

    void stop() {
        {
            const std::lock_guard lock{mutex_};
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

private:
    void watch(const std::stop_token& stop) {
        std::mutex idle;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock{idle};
                wake.wait_for(lock, stop, period_, [] { return false; });
            }
            if (!stop.stop_requested()) refresh();
        }
    }

    void refresh() {
        const std::lock_guard looking{refreshing_};
        const std::string data = dumped(currentLiveState(stateDir_));
        // Port names come and go with adapters; the page then asks for the status.
        std::string ports;
        for (const std::string& line : listStateDirPorts(stateDir_)) ports += line + "\n";
        {
            const std::lock_guard lock{mutex_};
            if (data == snapshot_.data && ports == ports_) return;
            snapshot_.data = data;
            ports_ = ports;
            ++snapshot_.generation;
        }
        changed_.notify_all();
    }

    const fs::path stateDir_;
    const std::chrono::milliseconds period_;
    std::mutex refreshing_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Snapshot snapshot_;
    std::string ports_;
    bool stopping_ = false;
    std::jthread thread_;  // last: started once everything else exists
};

// One of the capped event streams; the slot is given back when the stream's
// provider is destroyed, however the stream ended.
class StreamSlot {
public:
    static std::shared_ptr<StreamSlot> take(std::atomic<int>& open, int most) {
        int now = open.load();
        do {
            if (now >= most) return nullptr;
        } while (!open.compare_exchange_weak(now, now + 1));
        return std::shared_ptr<StreamSlot>(new StreamSlot(open));
    }
    ~StreamSlot() { --open_; }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    explicit StreamSlot(std::atomic<int>& open) : open_(open) {}
    std::atomic<int>& open_;
};

std::string eventText(const std::string& data) {
    // `data` is one line: dumped JSON escapes every line end inside it.
    return "event: state\ndata: " + data.substr(0, data.find('\n')) + "\n\n";
}

// ---- answers ---------------------------------------------------------------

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

}  // namespace

// ---- the server ------------------------------------------------------------

struct ConsoleServer::Parts {
    explicit Parts(ConsoleSettings given) : settings(std::move(given)), watcher(settings.stateDir, settings.watchPeriod) {}

    ConsoleSettings settings;
    StateWatcher watcher;
    httplib::Server http;
    std::uint16_t port = 0;
    std::atomic<int> openStreams{0};

    Check checkHostOf(const httplib::Request& req) const {
        return checkHost(req.get_header_value("Host"), settings.listen.host, port);
    }

    Check checkTokenOf(const httplib::Request& req) const {
        return checkToken(req.get_header_value("Authorization"), req.get_header_value("Cookie"), settings.token);
    }

    Check checkWrite(const httplib::Request& req) const {
        return checkStateChange(req.get_header_value("Content-Type"), req.get_header_value("Origin"),
                                req.get_header_value("Host"));
    }

    // Host for every request, the token for the API (the page checks its own).
    httplib::Server::HandlerResponse beforeRouting(const httplib::Request& req, httplib::Response& res) const {
        Check refusal = checkHostOf(req);
        if (!refusal && req.path.starts_with("/api/")) refusal = checkTokenOf(req);
        if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
        refuse(res, *refusal);
        return httplib::Server::HandlerResponse::Handled;
    }

    void servePage(const httplib::Request& req, httplib::Response& res) const {
        if (req.has_param("token")) {
            if (!sameToken(req.get_param_value("token"), settings.token)) {
                refuse(res, {401, "wrong token"});
                return;
            }
            res.status = 303;
            res.set_header("Location", "/");
            res.set_header("Set-Cookie",
                           std::string(kSessionCookie) + "=" + settings.token + "; Path=/; HttpOnly; SameSite=Strict");
            return;
        }
        if (const Check refusal = checkTokenOf(req)) {
            res.status = 401;
            res.set_content("Open the address that display_ctl serve printed (it carries the token).\n",
                            "text/plain; charset=utf-8");
            return;
        }
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                       "frame-ancestors 'none'");
        res.set_content(std::string(kConsolePage), "text/html; charset=utf-8");
    }

    void serveState(httplib::Response& res) const {
        json state = currentLiveState(settings.stateDir);
        state["status"] = settings.status ? settings.status() : json::object();
        answer(res, 200, dumped(state));
    }

    void setMode(const httplib::Request& req, httplib::Response& res) {
        if (const Check refusal = checkWrite(req)) {
            refuse(res, *refusal);
            return;
        }
        const auto parsed = parseModeBody(req.body);
        if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
            refuse(res, *refusal);
            return;
        }
        const Status written =
            writeFileAtomically(settings.stateDir, kModeFileName, std::to_string(std::get<int>(parsed)) + "\n");
        if (!written.ok()) {
            refuse(res, {500, written.error});
            return;
        }
        watcher.poke();
        answer(res, 200, dumped(currentLiveState(settings.stateDir)));
    }

    void sendPattern(const httplib::Request& req, httplib::Response& res) {
        if (const Check refusal = checkWrite(req)) {
            refuse(res, *refusal);
            return;
        }
        const auto parsed = parsePatternBody(req.body);
        if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
            refuse(res, *refusal);
            return;
        }
        const PatternState before = readPatternState(settings.stateDir);
        if (!before.blocked.empty()) {
            refuse(res, {409, before.blocked});
            return;
        }
        const auto& numbers = std::get<PatternNumbers>(parsed);
        const SubmitResult result = submitUserPattern(settings.stateDir, numbers, WaitPolicy{std::nullopt, {}});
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
        watcher.poke();
        json body = currentLiveState(settings.stateDir);
        body["numbers"] = numbers;
        answer(res, 200, dumped(body));
    }

    void streamEvents(httplib::Response& res) {
        auto slot = StreamSlot::take(openStreams, settings.maxStreams);
        if (!slot) {
            refuse(res, {503, "too many event streams are open (at most " + std::to_string(settings.maxStreams) + ")"});
            return;
        }
        auto sent = std::make_shared<std::optional<std::uint64_t>>();
        res.set_chunked_content_provider(
            "text/event-stream", [this, slot, sent](std::size_t, httplib::DataSink& sink) {
                std::optional<StateWatcher::Snapshot> next;
                if (!*sent) {
                    next = watcher.current();
                } else {
                    next = watcher.waitForChange(**sent, kKeepAliveEvery);
                }
                if (watcher.stopping()) {
                    sink.done();
                    return true;
                }
                const std::string text = next ? eventText(next->data) : std::string(": still here\n\n");
                if (next) *sent = next->generation;
                return sink.write(text.data(), text.size());
            });
    }

    void route() {
        http.new_task_queue = [workers = settings.maxStreams + kSpareWorkers] {
            return new httplib::ThreadPool(static_cast<std::size_t>(workers));
        };
        // httplib's default also sets SO_REUSEPORT, which would let a second
        // server of the same user share the port and take part of the requests.
        http.set_socket_options([](socket_t socket) {
            const int yes = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        http.set_payload_max_length(kMostBodyBytes);
        http.set_keep_alive_timeout(2);
        http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Cache-Control", "no-store"}});
        http.set_pre_routing_handler([this](const auto& req, auto& res) { return beforeRouting(req, res); });
        http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) answer(res, res.status, refusalBody(reasonForStatus(res.status)));
        });
        http.Get("/", [this](const auto& req, auto& res) { servePage(req, res); });
        http.Get("/api/state", [this](const auto&, auto& res) { serveState(res); });
        http.Put("/api/mode", [this](const auto& req, auto& res) { setMode(req, res); });
        http.Post("/api/pattern", [this](const auto& req, auto& res) { sendPattern(req, res); });
        http.Get("/api/events", [this](const auto&, auto& res) { streamEvents(res); });
    }
};

ConsoleServer::ConsoleServer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

ConsoleServer::~ConsoleServer() { stop(); }

std::unique_ptr<ConsoleServer> ConsoleServer::bind(ConsoleSettings settings, std::string& error) {
    if (settings.maxStreams < 1 || settings.maxStreams > kMostStreams) {
        error = "--max-streams must be from 1 to " + std::to_string(kMostStreams);
        return nullptr;
    }
    auto parts = std::make_unique<Parts>(std::move(settings));
    parts->route();
    const ListenAddress& listen = parts->settings.listen;
    const int port = listen.port == 0 ? parts->http.bind_to_any_port(listen.host)
                                      : (parts->http.bind_to_port(listen.host, listen.port) ? listen.port : -1);
    if (port <= 0) {
        error = "cannot listen on " + authority(listen.host, listen.port) +
                " (in use, or not an address of this machine)";
        return nullptr;
    }
    parts->port = static_cast<std::uint16_t>(port);
    return std::unique_ptr<ConsoleServer>(new ConsoleServer(std::move(parts)));
}

std::uint16_t ConsoleServer::port() const noexcept { return parts_->port; }

std::string ConsoleServer::origin() const { return "http://" + authority(parts_->settings.listen.host, parts_->port); }

bool ConsoleServer::run() { return parts_->http.listen_after_bind(); }

void ConsoleServer::stop() {
    // Streams first: a worker waiting for a change must return before the
    // pool can be joined.
    parts_->watcher.stop();
    parts_->http.stop();
}

// ---- the command -----------------------------------------------------------

std::variant<Command, std::string> parseServeArguments(const std::vector<std::string>& args, std::size_t first) {
    ServeCommand command;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return Command{HelpCommand{"serve"}};
        }
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (name != "--listen" && name != "--token-file" && name != "--max-streams") {
            return "unknown argument '" + arg + "'";
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        }
        if (value.empty()) {
            return name + " needs a value";
        }
        if (name == "--listen") {
            std::string problem;
            if (!parseListenAddress(value, problem)) return "--listen: " + problem;
            command.listen = value;
        } else if (name == "--token-file") {
            command.tokenFile = fs::path(value);
        } else {
            std::string problem;
            const auto most = parseIntegerIn(value, 1, kMostStreams, problem);
            if (!most) return "--max-streams '" + value + "' " + problem;
            command.maxStreams = *most;
        }
    }
    return Command{command};
}

std::string serveHelpText(const fs::path& defaultStateDir) {
    return "Usage: display_ctl [--dir DIR] serve [--listen ADDRESS:PORT] [--token-file FILE] [--max-streams N]\n"
           "\n"
           "Serves the operator's console: a page for a browser (the mode as three\n"
           "buttons, a 24 x 8 user pattern drawn on a grid, the ports and MIDI inputs)\n"
           "and a JSON API for scripts. Prints the page's address with its token on\n"
           "standard output, then serves until Ctrl+C.\n"
           "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:8024; port 0\n"
           "                         picks a free one; [::1]:PORT for IPv6)\n"
           "  --token-file FILE      the token every request must carry (default\n"
           "                         console.token in the state directory, now " +
           state::consoleTokenPath(defaultStateDir).string() +
           ");\n"
           "                         created with a random token when missing\n"
           "  --max-streams N        how many pages may follow changes at once (default 4)\n";
}

int runServe(const ServeCommand& command, const fs::path& stateDir, const Environment& env) {
    std::string error;
    const auto listen = parseListenAddress(command.listen, error);
    if (!listen) {
        env.err << "display_ctl serve: " << error << "\n";
        return kExitUsage;
    }
    const auto token = loadOrCreateToken(command.tokenFile.value_or(state::consoleTokenPath(stateDir)), error);
    if (!token) {
        env.err << "display_ctl serve: " << error << "\n";
        return kExitFailure;
    }
    // The signal thread comes first, so that every later thread leaves the
    // signals to it. It outlives this function: what it touches is shared.
    struct Running {
        std::mutex mutex;
        ConsoleServer* server = nullptr;
    };
    auto running = std::make_shared<Running>();
    platform::installConsoleControl([running](int) {
        const std::lock_guard lock{running->mutex};
        if (running->server == nullptr) return false;  // not serving yet, or done: end as by the signal
        running->server->stop();
        return true;
    });
    auto statusLock = std::make_shared<std::mutex>();
    ConsoleSettings settings{
        .listen = *listen,
        .token = *token,
        .stateDir = stateDir,
        .maxStreams = command.maxStreams,
        .status =
            [&env, &stateDir, statusLock] {
                // The platform's MIDI listing reads the process environment: one at a time.
                const std::lock_guard lock{*statusLock};
                return gatherStatus(stateDir, env);
            },
    };
    auto server = ConsoleServer::bind(std::move(settings), error);
    if (!server) {
        env.err << "display_ctl serve: " << error << "\n";
        return kExitFailure;
    }
    {
        const std::lock_guard lock{running->mutex};
        running->server = server.get();
    }
    env.out << server->origin() << "/?token=" << *token << std::endl;
    const bool served = server->run();
    {
        const std::lock_guard lock{running->mutex};
        running->server = nullptr;
    }
    server.reset();
    if (!served) {
        env.err << "display_ctl serve: the server stopped with an error\n";
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace display_ctl::console
