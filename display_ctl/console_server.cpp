/*
 * Joins an HTTP server, a watcher of the state directory and a route table into one object that
 * binds first and serves later. bind() checks the stream cap, builds Parts, installs the handlers
 * and then takes the socket; run() serves on that socket until stop(). The handlers share one
 * RouteContext, through which they reach the settings, the watcher, the stream count and the bound
 * port.
 */
#include "display_ctl/console_server.h"

#include <atomic>

#include <httplib.h>

#include "display_ctl/console_events.h"
#include "display_ctl/console_routes.h"
#include "display_ctl/socket_options_posix.h"

namespace display_ctl::console {

namespace {

// Beyond the event streams: enough for a few pages' and scripts' requests at once.
constexpr int kSpareWorkers = 6;

}  // namespace

struct ConsoleServer::Parts {
    explicit Parts(ConsoleSettings given)
        : settings(std::move(given)), watcher(settings.stateDir, settings.watchPeriod) {}

    ConsoleSettings settings;
    StateWatcher watcher;
    httplib::Server http;
    std::atomic<int> openStreams{0};
    // Built from the members above, so it has to stay below them. The atomic cannot be copied, so
    // the context refers to it in place, and the handlers keep `this`: Parts must not move once
    // made, which the unique_ptr sees to.
    RouteContext context{settings, watcher, openStreams};

    void route() {
        // An open event stream keeps its worker, hence the sum: a cap of 10 gives 16 workers.
        // httplib owns the pool returned here.
        http.new_task_queue = [workers = settings.maxStreams + kSpareWorkers] {
            return new httplib::ThreadPool(static_cast<std::size_t>(workers));
        };
        // httplib's default also sets SO_REUSEPORT, which would let a second
        // server of the same user share the port and take part of the requests.
        http.set_socket_options([](socket_t socket) { allowAddressReuse(socket); });
        http.set_payload_max_length(kMostBodyBytes);
        // In seconds. An idle kept-alive connection occupies a worker, so a short wait gives it
        // back soon.
        http.set_keep_alive_timeout(2);
        http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Cache-Control", "no-store"}});
        http.set_pre_routing_handler([this](const auto& req, auto& res) { return beforeRouting(context, req, res); });
        http.set_error_handler([](const httplib::Request&, httplib::Response& res) { answerLibraryError(res); });
        for (const Route& route : consoleRoutes()) {
            httplib::Server::Handler handler = [this, handle = route.handle](const auto& req, auto& res) {
                handle(context, req, res);
            };
            const std::string path{route.path};
            switch (route.method) {
            case Method::get:
                http.Get(path, std::move(handler));
                break;
            case Method::put:
                http.Put(path, std::move(handler));
                break;
            case Method::post:
                http.Post(path, std::move(handler));
                break;
            }
        }
    }
};

ConsoleServer::ConsoleServer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Also runs after an explicit stop(), so stop() has to bear a second call.
ConsoleServer::~ConsoleServer() { stop(); }

std::unique_ptr<ConsoleServer> ConsoleServer::bind(ConsoleSettings settings, std::string& error) {
    if (settings.maxStreams < 1 || settings.maxStreams > kMostStreams) {
        error = "--max-streams must be from 1 to " + std::to_string(kMostStreams);
        return nullptr;
    }
    auto parts = std::make_unique<Parts>(std::move(settings));
    parts->route();
    // Read from parts, because `settings` was moved from above.
    const ListenAddress& listen = parts->settings.listen;
    const int port = listen.port == 0 ? parts->http.bind_to_any_port(listen.host)
                                      : (parts->http.bind_to_port(listen.host, listen.port) ? listen.port : -1);
    if (port <= 0) {
        error = "cannot listen on " + authority(listen.host, listen.port) +
                " (in use, or not an address of this machine)";
        return nullptr;
    }
    // The routes are installed already but nothing is served before run(), so no handler can see
    // the context without its port.
    parts->context.port = static_cast<std::uint16_t>(port);
    return std::unique_ptr<ConsoleServer>(new ConsoleServer(std::move(parts)));
}

std::uint16_t ConsoleServer::port() const noexcept { return parts_->context.port; }

std::string ConsoleServer::origin() const {
    return "http://" + authority(parts_->settings.listen.host, parts_->context.port);
}

bool ConsoleServer::run() { return parts_->http.listen_after_bind(); }

void ConsoleServer::stop() {
    // Streams first: a worker waiting for a change must return before the
    // pool can be joined.
    parts_->watcher.stop();
    parts_->http.stop();
}

}  // namespace display_ctl::console
