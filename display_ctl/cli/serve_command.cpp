/*
 * Reads the arguments of `serve` and runs the console server in the calling thread until it stops.
 * runServe() settles the address and the token first, installs the signal handler, takes sockets
 * from systemd if there are any, then binds, announces the address and blocks in run(). The
 * handler and runServe() share one mutex-guarded pointer to the server, set only while the server
 * may be stopped through it.
 */
#include "display_ctl/cli/serve_command.h"

#include <memory>
#include <mutex>
#include <ostream>

#include "devices/console_control.h"
#include "display_ctl/console/console_api.h"
#include "display_ctl/console/console_server.h"
#include "display_ctl/console/console_status.h"
#include "display_ctl/console/console_token.h"
#include "display_ctl/console/listen_socket_posix.h"
#include "display_ctl/store/environment.h"
#include "display_ctl/store/numbers.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;
using namespace console;

namespace {

// A value that is there: "--listen=" or "--listen" at the end have none.
OptionProblem needsValue(const std::string& name, const std::string& value) {
    if (value.empty()) return name + " needs a value";
    return std::nullopt;
}

}  // namespace

std::string openingWarning(const std::string& host) {
    if (host == "localhost" || isLoopbackAddress(host)) return {};
    return "display_ctl serve: listening on " + host +
           ", beyond this machine: anyone who can reach this address and holds the token can change the "
           "display (the Host check is off; use a loopback address to keep it to this machine)";
}

// Each option's callback checks its value and stores it in `command`. The listen address is parsed
// here only to refuse a bad one early; its text is kept, and runServe() parses it again.
Parsed<ServeCommand> parseServeArguments(std::span<const std::string> args) {
    ServeCommand command;
    const OptionSpec options[] = {
        {"--listen", "--listen needs a value", [&](const std::string& value) -> OptionProblem {
             if (auto missing = needsValue("--listen", value)) return missing;
             std::string problem;
             if (!parseListenAddress(value, problem)) return "--listen: " + problem;
             command.listen = value;
             return std::nullopt;
         }},
        {"--token-file", "--token-file needs a value", [&](const std::string& value) -> OptionProblem {
             if (auto missing = needsValue("--token-file", value)) return missing;
             command.tokenFile = fs::path(value);
             return std::nullopt;
         }},
        {"--max-streams", "--max-streams needs a value", [&](const std::string& value) -> OptionProblem {
             if (auto missing = needsValue("--max-streams", value)) return missing;
             std::string problem;
             const auto most = parseIntegerIn(value, 1, kMostStreams, problem);
             if (!most) return "--max-streams '" + value + "' " + problem;
             command.maxStreams = *most;
             return std::nullopt;
         }},
    };
    // serve takes no values: whatever is no option of its own is refused.
    auto reading = readOptions(args, options,
                               {.options = ReadingRules::Options::everyArgument,
                                .doubleDashEndsOptions = false,
                                .unknownWord = "argument"});
    // Anything but ArgumentsRead is handed on through unread(), and a partly filled `command` is
    // dropped.
    if (!std::holds_alternative<ArgumentsRead>(reading)) return unread<ServeCommand>(std::move(reading));
    return command;
}

// Only the token path is worked out from the state directory. The other defaults are typed into
// the text, so a change to maxStreams, 4 in ServeCommand, or to kDefaultListen needs a change here
// too.
std::string serveHelpText(const fs::path& defaultStateDir) {
    return "Usage: display_ctl [--dir DIR] serve [--listen ADDRESS:PORT] [--token-file FILE] [--max-streams N]\n"
           "\n"
           "Serves the operator's console: a page for a browser and a JSON API for\n"
           "scripts. The page shows, and follows within a second whoever makes a change:\n"
           "  - Now showing: the picture the display receives, row by row, as the\n"
           "    image player's pass began (the next picture named until the display has\n"
           "    its first row), a user pattern as it goes out, the live row in live\n"
           "    mode, rows a second and the last ACK; a card per program (running,\n"
           "    waiting, stopped or hung, gone);\n"
           "  - the mode as three buttons;\n"
           "  - a 24 x 8 user pattern drawn on a grid and sent to the image player;\n"
           "  - the ports, the MIDI inputs and what needs attention;\n"
           "  - the picture library: add an image or a text, play, remove (with an\n"
           "    undo while the picture waits in the trash).\n"
           "Prints the page's address with its token on standard output, then serves\n"
           "until Ctrl+C.\n"
           "  --listen ADDRESS:PORT  where to listen (default localhost:8024: both\n"
           "                         127.0.0.1 and [::1]; port 0 picks a free one;\n"
           "                         [::1]:PORT for IPv6 only)\n"
           "  --token-file FILE      the token every request must carry (default\n"
           "                         console.token in the state directory, now " +
           state::consoleTokenPath(defaultStateDir).string() +
           ");\n"
           "                         created with a random token when missing\n"
           "  --max-streams N        how many pages may follow changes at once (default 4)\n";
}

// A bad address gives kExitUsage, every later failure kExitFailure. The address is checked even
// when systemd passes the sockets and its host goes unused.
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
        // Guards `server`. The handler calls stop() with the lock held, and runServe() needs the
        // same lock to clear the pointer, so the server cannot be destroyed during that call.
        std::mutex mutex;
        ConsoleServer* server = nullptr;
    };
    auto running = std::make_shared<Running>();
    devices::installConsoleControl([running](int) {
        const std::lock_guard lock{running->mutex};
        if (running->server == nullptr) return false;  // not serving yet, or done: end as by the signal
        running->server->stop();
        return true;
    });
    // Under the package, systemd holds the port (a socket unit, both loopback
    // addresses) and passes it.
    std::string passedProblem;
    // Three outcomes: nullopt means no sockets were passed and the server binds the address
    // itself; an empty list is a failure explained in passedProblem; a filled list replaces the
    // host of --listen.
    auto passed = socketsFromSystemd(passedProblem);
    if (passed && passed->empty()) {
        env.err << "display_ctl serve: " << passedProblem << "\n";
        return kExitFailure;
    }
    auto statusLock = std::make_shared<std::mutex>();
    // The status callback holds `env` and `stateDir` by reference, so the server must not outlive
    // this call; it is destroyed before runServe() returns.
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
    if (passed) {
        settings.listen.host.clear();  // the passed socket's own address counts
        settings.listenSockets = std::make_shared<std::vector<platform::UniqueDescriptor>>(std::move(*passed));
    }
    auto server = ConsoleServer::bind(std::move(settings), error);
    if (!server) {
        env.err << "display_ctl serve: " << error << "\n";
        return kExitFailure;
    }
    // Asks the bound server for its host, not command.listen, because passed sockets may have
    // another address.
    if (const std::string warning = openingWarning(server->host()); !warning.empty()) env.err << warning << "\n";
    if (!server->notice().empty()) env.err << "display_ctl serve: " << server->notice() << "\n";
    {
        // From here a signal stops the server; until now the handler returned false.
        const std::lock_guard lock{running->mutex};
        running->server = server.get();
    }
    // The flush matters: run() blocks next, and a reader on a pipe could otherwise wait for the
    // address until the server ends. Warnings go to `err`, which leaves this line alone on `out`.
    env.out << server->origin() << "/?token=" << *token << std::endl;
    const bool served = server->run();
    {
        // The pointer is cleared before server.reset(), so a late signal finds nullptr and not a
        // destroyed server.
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

}  // namespace display_ctl
