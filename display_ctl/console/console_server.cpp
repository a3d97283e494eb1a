#include "display_ctl/console/console_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "display_ctl/console/connection_policy.h"
#include "display_ctl/console/console_events.h"
#include "display_ctl/console/console_routes.h"
#include "display_ctl/console/listen_socket_posix.h"
#include "display_ctl/pictures/picture.h"
#include "display_ctl/store/ascii.h"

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
// The bodies read into memory at once, all requests together: one image
// upload (one at a time, by the conversion's turn) and room for every JSON
// body beside it. A request whose declared body does not fit is told to
// retry before a byte of it is read.
constexpr std::size_t kBufferedBytesMost = pictures::kMaxFileBytes + 1024U * 1024U;
constexpr int kRetryAfterSeconds = 1;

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
    std::size_t budgeted = 0;                  // of kBufferedBytesMost, given back when it ends
    std::unique_ptr<ConversionTurn> turn;      // an image upload's, from its headers on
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

HttpResponse retryLater(const std::string& reason) {
    HttpResponse res = refusalResponse({503, reason});
    res.setHeader("Retry-After", std::to_string(kRetryAfterSeconds));
    return res;
}

std::string cannotListen(const std::string& host, std::uint16_t port, const std::string& reason) {
    return "cannot listen on " + authority(host, port) + ": " + reason +
           " (in use, or not an address of this machine; display_ctl doctor says who holds it)";
}

// The sockets for `listen`: its address, and for localhost the IPv6 loopback
// on the same port (the port the first got, when any was asked for). A
// machine without the IPv6 loopback leaves a notice, no failure; anyone else
// holding [::1] on that port is one.
std::vector<platform::UniqueDescriptor> listenOn(const ListenAddress& listen, std::string& notice, std::string& error) {
    std::vector<platform::UniqueDescriptor> sockets;
    std::string reason;
    platform::UniqueDescriptor first = openListeningSocket(listen.host, listen.port, reason);
    if (!first.valid()) {
        error = cannotListen(listen.host, listen.port, reason);
        return {};
    }
    const auto bound = boundAddressOf(first.get());
    sockets.push_back(std::move(first));
    if (!listen.alsoIpv6Loopback || !bound) return sockets;
    const std::string ipv6{kIpv6Loopback};
    if (!hasIpv6Loopback()) {
        notice = "this machine has no IPv6 loopback address (::1): listening on " + authority(listen.host, bound->port) +
                 " only";
        return sockets;
    }
    platform::UniqueDescriptor second = openListeningSocket(ipv6, bound->port, reason);
    if (!second.valid()) {
        error = cannotListen(ipv6, bound->port, reason);
        return {};
    }
    sockets.push_back(std::move(second));
    return sockets;
}

MHD_Result collectPair(void* into, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HeaderList*>(into)->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

}  // namespace

struct ConsoleServer::Parts {
    explicit Parts(ConsoleSettings given)
        : settings(std::move(given)), watcher(settings.stateDir, settings.watchPeriod, settings.status) {}

    ~Parts() { stopLibrary(); }

    ConsoleSettings settings;
    StateWatcher watcher;
    std::atomic<int> openStreams{0};
    std::atomic<bool> converting{false};
    RouteContext context{settings, watcher, openStreams, converting, {}, 0};
    // One per listening socket (127.0.0.1 and ::1), all run on run()'s thread.
    std::vector<MHD_Daemon*> daemons;
    std::string notice;
    std::atomic<bool> stopping{false};

    // Touched on run()'s thread only (every callback of the library runs there).
    ConnectionPolicy connections{{settings.maxConnections, settings.maxConnectionsPerPeer, settings.requestDeadline}};
    // Connections set aside while their request's work runs.
    std::unordered_map<MHD_Connection*, PendingRequest*> working;
    std::size_t bufferedBytes = 0;  // declared bodies of the requests in, of kBufferedBytesMost
    std::uint64_t wokenAtGeneration = 0;
    Clock::time_point wokenAt{};

    bool start(platform::UniqueDescriptor listening, std::string& error);
    void stopLibrary();
    void serve();
    bool runLibrary(int mostMs);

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
    MHD_Daemon* daemon = MHD_start_daemon(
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
        MHD_OPTION_UNESCAPE_CALLBACK,
        static_cast<std::size_t (*)(void*, MHD_Connection*, char*)>([](void*, MHD_Connection*, char* text) {
            const std::string decoded = percentDecodedKeepingNul(text);
            std::copy(decoded.begin(), decoded.end(), text);  // never longer than the text
            text[decoded.size()] = '\0';
            return decoded.size();
        }),
        nullptr,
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
    daemons.push_back(daemon);
    return true;
}

void ConsoleServer::Parts::stopLibrary() {
    if (daemons.empty()) return;
    // A conversion is given up, not waited for: each stops within a row's work.
    for (auto& [connection, pending] : working) pending->deferred->thread.request_stop();
    // The library must not be stopped with a connection set aside.
    wakeStreams(true);
    resumeFinishedWork(true);
    for (MHD_Daemon* daemon : daemons) MHD_run_wait(daemon, 0);
    for (MHD_Daemon* daemon : daemons) MHD_stop_daemon(daemon);
    daemons.clear();
}

// One round of the library: waits for the network at most `mostMs` (less when
// the library has work sooner), then serves what is ready on every socket.
bool ConsoleServer::Parts::runLibrary(int mostMs) {
    if (daemons.size() == 1) return MHD_run_wait(daemons.front(), mostMs) == MHD_YES;
    std::vector<int> waitOn;
    int wait = mostMs;
    for (MHD_Daemon* daemon : daemons) {
        if (const auto* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)) waitOn.push_back(info->epoll_fd);
        MHD_UNSIGNED_LONG_LONG soonest = 0;
        if (MHD_get_timeout(daemon, &soonest) == MHD_YES) {
            wait = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(soonest, static_cast<MHD_UNSIGNED_LONG_LONG>(wait)));
        }
    }
    waitUntilReadable(waitOn, wait);
    return std::ranges::all_of(daemons, [](MHD_Daemon* daemon) { return MHD_run_wait(daemon, 0) == MHD_YES; });
}

void ConsoleServer::Parts::serve() {
    while (!stopping.load()) {
        if (!runLibrary(kLookEveryMs)) break;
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
    if (std::ranges::count_if(req.headers, [](const auto& header) {
            return equalsIgnoringCase(header.first, "Content-Length");
        }) > 1) {
        return refusalResponse({400, "more than one Content-Length header"});
    }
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
    if (rule.convertsImage) {
        pending.turn = ConversionTurn::take(converting);
        if (!pending.turn) return retryLater("another image is being converted; try again in a moment");
    }
    if (declared > kBufferedBytesMost - bufferedBytes) {
        pending.turn.reset();
        return retryLater("the console is reading too much at once; try again in a moment");
    }
    bufferedBytes += declared;
    pending.budgeted = declared;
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
    pending->turn.reset();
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
    deferred->thread = std::jthread([deferred, work = std::move(work), turn = std::move(pending.turn)](
                                        std::stop_token stop) mutable {
        work(deferred->result, stop);
        work = nullptr;
        turn.reset();  // the next conversion may start before this answer goes out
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
    auto* pending = static_cast<PendingRequest*>(*requestState);
    if (pending != nullptr) bufferedBytes -= pending->budgeted;
    delete pending;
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
    std::vector<platform::UniqueDescriptor> listening;
    std::string notice;
    if (settings.listenSockets && !settings.listenSockets->empty()) {
        listening = std::move(*settings.listenSockets);
    } else {
        listening = listenOn(settings.listen, notice, error);
        if (listening.empty()) return nullptr;
    }
    const auto bound = boundAddressOf(listening.front().get());
    if (!bound) {
        error = "the listening socket has no address";
        return nullptr;
    }
    auto parts = std::make_unique<Parts>(std::move(settings));
    parts->notice = std::move(notice);
    // What the Host check compares with: the name asked for, or the address
    // systemd bound.
    if (parts->settings.listen.host.empty()) parts->settings.listen.host = bound->host;
    parts->context.boundHost = parts->settings.listen.host;
    parts->context.port = bound->port;
    for (platform::UniqueDescriptor& socket : listening) {
        if (!parts->start(std::move(socket), error)) return nullptr;
    }
    return std::unique_ptr<ConsoleServer>(new ConsoleServer(std::move(parts)));
}

std::uint16_t ConsoleServer::port() const noexcept { return parts_->context.port; }

const std::string& ConsoleServer::host() const noexcept { return parts_->settings.listen.host; }

const std::string& ConsoleServer::notice() const noexcept { return parts_->notice; }

// An address a browser opens: a console listening on every address of the
// machine (0.0.0.0, ::) is opened here through the loopback address.
std::string ConsoleServer::origin() const {
    std::string host = parts_->settings.listen.host;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = kIpv6Loopback;
    return "http://" + authority(host, parts_->context.port);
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
