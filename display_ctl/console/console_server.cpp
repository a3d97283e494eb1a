#include "display_ctl/console/console_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <thread>
#include <unordered_map>

#include "display_ctl/console/connection_policy.h"
#include "display_ctl/console/console_events.h"
#include "display_ctl/console/console_routes.h"
#include "display_ctl/console/listen_socket_posix.h"

namespace display_ctl::console {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long run() waits for the network before it looks at the clock, the
// streams and stop(): the bound on how late a deadline or a stop is noticed.
constexpr int kLookEveryMs = 100;
// Open streams are woken this often when nothing changed, to send a comment
// line (a stream whose reader has gone is only noticed when writing to it).
constexpr auto kWakeStreamsEvery = 500ms;
// Above our own cap, so that a connection cut at the cap can still be let go
// while its successor is accepted.
constexpr int kLibraryConnectionsAboveOurs = 16;
constexpr unsigned kSilenceSeconds = 10;
constexpr std::size_t kStreamBlock = 4096;

const HeaderList kCommonHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// A route's work on a thread of its own (HttpResponse::work) and its answer.
struct DeferredAnswer {
    HttpResponse result;
    std::atomic<bool> done{false};
    std::jthread thread;  // last: joined before the answer it fills in goes
};

// One request while its headers and body come in, and while its work runs.
struct PendingRequest {
    const Route* route = nullptr;
    HttpRequest request;
    std::optional<HttpResponse> refusal;      // answered once the request is in
    std::unique_ptr<DeferredAnswer> deferred;  // after `request`: joined before it goes
};

// An open event stream and where its text waits to go out.
struct OpenStream {
    struct ConsoleServer::Parts* parts;
    MHD_Connection* connection;
    std::function<std::optional<std::string>()> next;
    std::string waiting;
};

HttpResponse refusalResponse(const Refusal& refusal) {
    HttpResponse res;
    refuse(res, refusal);
    return res;
}

MHD_Result collectPair(void* into, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HeaderList*>(into)->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

}  // namespace

struct ConsoleServer::Parts {
    explicit Parts(ConsoleSettings given)
        : settings(std::move(given)), watcher(settings.stateDir, settings.watchPeriod) {}

    ~Parts() { stopLibrary(); }

    ConsoleSettings settings;
    StateWatcher watcher;
    std::atomic<int> openStreams{0};
    std::atomic<bool> converting{false};
    RouteContext context{settings, watcher, openStreams, converting, {}, 0};
    MHD_Daemon* daemon = nullptr;
    std::atomic<bool> stopping{false};

    // Touched on run()'s thread only (every callback of the library runs there).
    ConnectionPolicy connections{{settings.maxConnections, settings.maxConnectionsPerPeer, settings.requestDeadline}};
    // Connections set aside while their request's work runs.
    std::unordered_map<MHD_Connection*, PendingRequest*> working;
    std::uint64_t wokenAtGeneration = 0;
    Clock::time_point wokenAt{};

    bool start(platform::UniqueDescriptor listening, std::string& error);
    void stopLibrary();
    void serve();

    // The library's callbacks.
    MHD_Result acceptFrom(const sockaddr* address);
    void connectionStarted(MHD_Connection* connection);
    void connectionClosed(MHD_Connection* connection);
    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                      std::size_t* uploadSize, void** requestState);
    void requestDone(void** requestState, MHD_Connection* connection);
    ssize_t readStream(OpenStream& stream, char* buffer, std::size_t most);

    // Ours.
    std::optional<HttpResponse> checkBeforeTheBody(MHD_Connection* connection, PendingRequest& pending);
    MHD_Result answer(MHD_Connection* connection, HttpResponse response);
    void enforceDeadlines();
    void wakeStreams(bool all);
    MHD_Result startWork(MHD_Connection* connection, PendingRequest& pending, HttpResponse response);
    MHD_Result answerWork(MHD_Connection* connection, PendingRequest& pending);
    void resumeFinishedWork(bool all);
};

bool ConsoleServer::Parts::start(platform::UniqueDescriptor listening, std::string& error) {
    const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    const auto libraryLimit = static_cast<unsigned>(settings.maxConnections + kLibraryConnectionsAboveOurs);
    const int socket = listening.get();
    daemon = MHD_start_daemon(
        flags, 0,
        [](void* cls, const sockaddr* address, socklen_t) { return static_cast<Parts*>(cls)->acceptFrom(address); },
        this,
        [](void* cls, MHD_Connection* connection, const char* url, const char* method, const char*, const char* upload,
           std::size_t* uploadSize, void** state) {
            return static_cast<Parts*>(cls)->handle(connection, url, method, upload, uploadSize, state);
        },
        this,
        MHD_OPTION_LISTEN_SOCKET, socket,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.connectionMemory,
        MHD_OPTION_CONNECTION_LIMIT, libraryLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kSilenceSeconds,
        MHD_OPTION_NOTIFY_COMPLETED,
        static_cast<MHD_RequestCompletedCallback>(
            [](void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
                static_cast<Parts*>(cls)->requestDone(state, connection);
            }),
        this,
        MHD_OPTION_NOTIFY_CONNECTION,
        static_cast<MHD_NotifyConnectionCallback>(
            [](void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
                auto* parts = static_cast<Parts*>(cls);
                if (code == MHD_CONNECTION_NOTIFY_STARTED) {
                    parts->connectionStarted(connection);
                } else {
                    parts->connectionClosed(connection);
                }
            }),
        this,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        error = "the HTTP server did not start";
        return false;
    }
    listening.release();  // the library closes it when stopped
    return true;
}

void ConsoleServer::Parts::stopLibrary() {
    if (daemon == nullptr) return;
    // The library must not be stopped with a connection set aside.
    wakeStreams(true);
    resumeFinishedWork(true);
    MHD_run_wait(daemon, 0);
    MHD_stop_daemon(daemon);
    daemon = nullptr;
}

void ConsoleServer::Parts::serve() {
    while (!stopping.load()) {
        if (MHD_run_wait(daemon, kLookEveryMs) != MHD_YES) break;
        enforceDeadlines();
        wakeStreams(false);
        resumeFinishedWork(false);
    }
    stopLibrary();
}

MHD_Result ConsoleServer::Parts::acceptFrom(const sockaddr* address) {
    if (stopping.load()) return MHD_NO;
    const ConnectionPolicy::Admission admission = connections.admit(peerText(address, 0), !isLoopbackPeer(address));
    for (const int socket : admission.cut) cutConnection(socket);
    return admission.take ? MHD_YES : MHD_NO;
}

void ConsoleServer::Parts::connectionStarted(MHD_Connection* connection) {
    int socket = -1;
    std::string address;
    bool offMachine = false;
    if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        socket = info->connect_fd;
        sendWithoutDelay(socket);
    }
    if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        address = peerText(info->client_addr, 0);
        offMachine = !isLoopbackPeer(info->client_addr);
    }
    connections.started(connection, socket, address, offMachine, Clock::now());
}

void ConsoleServer::Parts::connectionClosed(MHD_Connection* connection) { connections.closed(connection); }

void ConsoleServer::Parts::enforceDeadlines() {
    for (const int socket : connections.overdue(Clock::now())) cutConnection(socket);
}

void ConsoleServer::Parts::wakeStreams(bool all) {
    const auto now = Clock::now();
    const std::uint64_t generation = watcher.current().generation;
    if (!all && generation == wokenAtGeneration && now - wokenAt < kWakeStreamsEvery) return;
    wokenAtGeneration = generation;
    wokenAt = now;
    for (void* connection : connections.takeSetAside()) MHD_resume_connection(static_cast<MHD_Connection*>(connection));
}

std::optional<HttpResponse> ConsoleServer::Parts::checkBeforeTheBody(MHD_Connection* connection,
                                                                    PendingRequest& pending) {
    const HttpRequest& req = pending.request;
    const Admission admission = admit(context, req);
    if (admission.tokenShown) connections.tokenShown(connection);
    if (admission.refusal) return refusalResponse(*admission.refusal);
    bool pathKnown = false;
    pending.route = findRoute(pending.request, pathKnown);
    if (pending.route == nullptr) {
        return pathKnown ? refusalResponse({405, "method not allowed"}) : refusalResponse({404, "no such page or endpoint"});
    }
    const BodyRule& rule = pending.route->body;
    if (!req.header("Transfer-Encoding").empty()) {
        return refusalResponse({411, "a body needs a Content-Length (no chunked body is taken)"});
    }
    const std::string length = req.header("Content-Length");
    std::size_t declared = 0;
    if (!length.empty()) {
        const auto [end, problem] = std::from_chars(length.data(), length.data() + length.size(), declared);
        if (problem != std::errc{} || end != length.data() + length.size()) {
            return refusalResponse({rule.most == 0 ? 413 : 400, "the Content-Length is no number"});
        }
    }
    if (declared > rule.most) {
        return refusalResponse({413, rule.most == 0 ? std::string("this endpoint takes no body")
                                                     : "the body is over " + std::to_string(rule.most) + " bytes"});
    }
    if (declared > 0 && !acceptsMediaType(rule, req.header("Content-Type"))) {
        return refusalResponse({415, "this Content-Type is not taken here"});
    }
    pending.request.body.reserve(declared);
    return std::nullopt;
}

MHD_Result ConsoleServer::Parts::handle(MHD_Connection* connection, const char* url, const char* method,
                                        const char* upload, std::size_t* uploadSize, void** requestState) {
    auto* pending = static_cast<PendingRequest*>(*requestState);
    if (pending == nullptr) {
        // The headers are in: everything is decided before a byte of the body is read.
        pending = new PendingRequest;
        *requestState = pending;
        pending->request.method = method;
        pending->request.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectPair, &pending->request.headers);
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectPair, &pending->request.query);
        if (auto refusal = checkBeforeTheBody(connection, *pending)) return answer(connection, std::move(*refusal));
        return MHD_YES;
    }
    if (pending->deferred) return answerWork(connection, *pending);
    if (*uploadSize > 0) {
        // Within the declared length, itself within the route's bound.
        const std::size_t room = pending->route->body.most - std::min(pending->route->body.most, pending->request.body.size());
        pending->request.body.append(upload, std::min(room, *uploadSize));
        *uploadSize = 0;
        return MHD_YES;
    }
    HttpResponse response;
    pending->route->handle(context, pending->request, response);
    if (response.work) return startWork(connection, *pending, std::move(response));
    return answer(connection, std::move(response));
}

// The work runs on a thread of its own while the connection is set aside;
// run() resumes it once the work is done, and the library then asks handle()
// again, which answers.
MHD_Result ConsoleServer::Parts::startWork(MHD_Connection* connection, PendingRequest& pending,
                                           HttpResponse response) {
    auto work = std::move(response.work);
    response.work = nullptr;
    pending.deferred = std::make_unique<DeferredAnswer>();
    DeferredAnswer* deferred = pending.deferred.get();
    deferred->result = std::move(response);
    deferred->thread = std::jthread([deferred, work = std::move(work)]() mutable {
        work(deferred->result);
        work = nullptr;  // lets go of what it held (the conversion's turn) before the answer goes out
        deferred->done.store(true);
    });
    connections.answering(connection);
    MHD_suspend_connection(connection);
    working[connection] = &pending;
    return MHD_YES;
}

MHD_Result ConsoleServer::Parts::answerWork(MHD_Connection* connection, PendingRequest& pending) {
    if (!pending.deferred->done.load()) {
        // Woken before the work was done: the server stops.
        return answer(connection, refusalResponse({503, "the console is stopping"}));
    }
    return answer(connection, std::move(pending.deferred->result));
}

void ConsoleServer::Parts::resumeFinishedWork(bool all) {
    for (auto entry = working.begin(); entry != working.end();) {
        if (!all && !entry->second->deferred->done.load()) {
            ++entry;
            continue;
        }
        MHD_resume_connection(entry->first);
        entry = working.erase(entry);
    }
}

MHD_Result ConsoleServer::Parts::answer(MHD_Connection* connection, HttpResponse response) {
    connections.answering(connection);
    MHD_Response* made = nullptr;
    if (response.stream) {
        auto* stream = new OpenStream{this, connection, std::move(response.stream), {}};
        made = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, kStreamBlock,
            [](void* cls, std::uint64_t, char* buffer, std::size_t most) -> ssize_t {
                auto* open = static_cast<OpenStream*>(cls);
                return open->parts->readStream(*open, buffer, most);
            },
            stream, [](void* cls) { delete static_cast<OpenStream*>(cls); });
        if (made == nullptr) delete stream;
    } else {
        made = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (made == nullptr) return MHD_NO;
    for (const auto& [name, value] : kCommonHeaders) MHD_add_response_header(made, name.c_str(), value.c_str());
    for (const auto& [name, value] : response.headers) MHD_add_response_header(made, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), made);
    MHD_destroy_response(made);
    return queued;
}

ssize_t ConsoleServer::Parts::readStream(OpenStream& stream, char* buffer, std::size_t most) {
    if (stream.waiting.empty()) {
        const std::optional<std::string> next = stopping.load() ? std::nullopt : stream.next();
        if (!next) return MHD_CONTENT_READER_END_OF_STREAM;
        if (next->empty()) {
            // Nothing to send: set aside until a change or the next wake.
            stream.parts->connections.setAside(stream.connection);
            MHD_suspend_connection(stream.connection);
            return 0;
        }
        stream.waiting = *next;
    }
    const std::size_t count = std::min(most, stream.waiting.size());
    std::copy_n(stream.waiting.data(), count, buffer);
    stream.waiting.erase(0, count);
    return static_cast<ssize_t>(count);
}

void ConsoleServer::Parts::requestDone(void** requestState, MHD_Connection* connection) {
    working.erase(connection);
    delete static_cast<PendingRequest*>(*requestState);
    *requestState = nullptr;
    connections.requestEnded(connection, Clock::now());  // the next request's deadline starts now
}

ConsoleServer::ConsoleServer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

ConsoleServer::~ConsoleServer() { stop(); }

std::unique_ptr<ConsoleServer> ConsoleServer::bind(ConsoleSettings settings, std::string& error) {
    if (settings.maxStreams < 1 || settings.maxStreams > kMostStreams) {
        error = "--max-streams must be from 1 to " + std::to_string(kMostStreams);
        return nullptr;
    }
    platform::UniqueDescriptor listening;
    if (settings.listenSocket && settings.listenSocket->valid()) {
        listening = std::move(*settings.listenSocket);
    } else {
        std::string reason;
        listening = openListeningSocket(settings.listen.host, settings.listen.port, reason);
        if (!listening.valid()) {
            error = "cannot listen on " + authority(settings.listen.host, settings.listen.port) + ": " + reason +
                    " (in use, or not an address of this machine; display_ctl doctor says who holds it)";
            return nullptr;
        }
    }
    const auto bound = boundAddressOf(listening.get());
    if (!bound) {
        error = "the listening socket has no address";
        return nullptr;
    }
    auto parts = std::make_unique<Parts>(std::move(settings));
    // What the Host check compares with: the name asked for, or the address
    // systemd bound.
    if (parts->settings.listen.host.empty()) parts->settings.listen.host = bound->host;
    parts->context.boundHost = parts->settings.listen.host;
    parts->context.port = bound->port;
    if (!parts->start(std::move(listening), error)) return nullptr;
    return std::unique_ptr<ConsoleServer>(new ConsoleServer(std::move(parts)));
}

std::uint16_t ConsoleServer::port() const noexcept { return parts_->context.port; }

const std::string& ConsoleServer::host() const noexcept { return parts_->settings.listen.host; }

std::string ConsoleServer::origin() const {
    return "http://" + authority(parts_->settings.listen.host, parts_->context.port);
}

bool ConsoleServer::run() {
    parts_->serve();
    return true;
}

void ConsoleServer::stop() {
    // Streams end at their next wake; run() notices within kLookEveryMs.
    parts_->stopping = true;
    parts_->watcher.stop();
}

}  // namespace display_ctl::console
