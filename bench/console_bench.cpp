// The console's state view and its watcher, measured.
//
// state: GET /api/state from 8 clients at once, each asking as fast as it is
// answered, against a console serving a state directory with port names and
// both programs' status entries. "after" is the console as it is (the answer
// is the view the watcher keeps); "before", in the same run, is the work each
// request used to do (the live state, the whole status view and the programs
// gathered per request), timed in process by 8 threads: a lower bound of the
// old answer, since it leaves HTTP out. Targets (after): median <= 5 ms, p99
// <= 20 ms.
//
// watcher: 20,000 entries in the state directory; the CPU the watcher takes
// (this process's, its main thread asleep) at rest for 10 s, then for 10 s
// while a child process (a member's loop) creates and unlinks files in it
// as fast as it can. Target: under 2% of a core each.
//
// Exit status 0 when every target is met, 1 when one is missed, 2 when the
// benchmark could not run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "display_ctl/console/console_events.h"
#include "display_ctl/console/console_server.h"
#include "display_ctl/console/console_state.h"
#include "display_ctl/console/console_status.h"
#include "display_ctl/store/environment.h"
#include "platform/runtime_dir.h"
#include "platform/status_entry.h"
#include "state/program_status.h"
#include "tests/support/temp_state_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kClients = 8;
constexpr auto kStateRun = 5s;
constexpr double kMedianTargetMs = 5;
constexpr double kP99TargetMs = 20;
constexpr int kEntries = 20000;
constexpr auto kCpuWindow = 10s;
constexpr double kCpuTargetPercent = 2;
constexpr const char* kToken = "bench-token-0123456789";

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

double cpuSecondsOfThisProcess() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A state directory as an installation has it: the mode, port names, and both
// programs' status entries, renewed by a thread as the programs renew them.
void furnish(const std::filesystem::path& dir) {
    std::ofstream(dir / "mode.txt") << "0\n";
    for (const char* name : {"COM3", "COM4", "COM7"}) {
        std::filesystem::create_symlink("/dev/null", dir / name);
    }
    std::ofstream(dir / "COM3.speed") << "115200\n";
}

state::ProgramStatus entryOf(state::ProgramKind kind, std::uint64_t rows) {
    state::ProgramStatus s;
    s.kind = kind;
    s.state = state::ProgramState::sending;
    const platform::ProcessIdentity self = platform::currentProcess();
    s.pid = self.pid;
    s.processStart = self.startTime;
    s.startedAtMs = s.renewedAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    s.rowsSent = rows;
    s.pass = 1;
    s.row = static_cast<std::int64_t>(rows % 12);
    return s;
}

struct Latencies {
    std::vector<double> ms;
    int failures = 0;
};

template <typename Ask>
Latencies askFromThreads(Ask ask) {
    std::vector<Latencies> each(kClients);
    std::vector<std::thread> threads;
    const auto end = Clock::now() + kStateRun;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto asker = ask();
            while (Clock::now() < end) {
                const auto start = Clock::now();
                if (!asker()) ++each[i].failures;
                each[i].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Latencies all;
    for (auto& part : each) {
        all.ms.insert(all.ms.end(), part.ms.begin(), part.ms.end());
        all.failures += part.failures;
    }
    return all;
}

bool report(const char* what, const Latencies& latencies, bool judged) {
    const double median = percentile(latencies.ms, 0.5);
    const double p99 = percentile(latencies.ms, 0.99);
    const bool met = !judged || (median <= kMedianTargetMs && p99 <= kP99TargetMs && latencies.failures == 0);
    std::printf("GET /api/state %-7s %d clients: %zu answers, median %.2f ms, p99 %.2f ms, %d failed%s\n", what,
                kClients, latencies.ms.size(), median, p99, latencies.failures,
                judged ? (met ? "  (target: median <= 5 ms, p99 <= 20 ms: met)" : "  (target missed)") : "");
    return met;
}

int stateStage() {
    test_support::TempStateDir dir;
    if (dir.path().empty()) return 2;
    furnish(dir.path());
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    const display_ctl::Environment env{.out = out, .err = err, .in = in, .defaultStateDir = dir.path()};
    const std::filesystem::path runtimeDir = platform::runtimeDirectoryFor(dir.path());

    // The programs renew their entries every 150 ms, as they do while rows go out.
    std::atomic<bool> renewing{true};
    std::thread renewer([&] {
        std::uint64_t rows = 0;
        while (renewing) {
            rows += 3;
            platform::replaceEntryAtomically(state::playerStatusPath(runtimeDir),
                                             state::formatProgramStatus(entryOf(state::ProgramKind::player, rows)),
                                             nullptr);
            platform::replaceEntryAtomically(state::bridgeStatusPath(runtimeDir),
                                             state::formatProgramStatus(entryOf(state::ProgramKind::bridge, rows)),
                                             nullptr);
            std::this_thread::sleep_for(150ms);
        }
    });

    // Before: what each request built.
    const Latencies before = askFromThreads([&] {
        return [&] {
            json state = display_ctl::console::currentLiveState(dir.path());
            state["status"] = display_ctl::console::gatherStatus(dir.path(), env);
            state["programs"] = display_ctl::console::programsView(runtimeDir);
            return !display_ctl::console::dumped(state).empty();
        };
    });

    display_ctl::console::ConsoleSettings settings;
    settings.listen.host = "127.0.0.1";
    settings.listen.port = 0;
    settings.token = kToken;
    settings.stateDir = dir.path();
    settings.maxStreams = 4;
    settings.status = [&] { return display_ctl::console::gatherStatus(dir.path(), env); };
    std::string error;
    auto server = display_ctl::console::ConsoleServer::bind(std::move(settings), error);
    if (!server) {
        std::fprintf(stderr, "console_bench: %s\n", error.c_str());
        renewing = false;
        renewer.join();
        return 2;
    }
    std::thread serving([&] { server->run(); });
    const std::uint16_t port = server->port();
    const Latencies after = askFromThreads([port] {
        auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
        client->set_keep_alive(true);
        return [client] {
            auto result = client->Get("/api/state", {{"Authorization", std::string("Bearer ") + kToken}});
            return result && result->status == 200;
        };
    });
    server->stop();
    serving.join();
    renewing = false;
    renewer.join();
    report("before", before, false);
    return report("after", after, true) ? 0 : 1;
}

// A member's loop: creates and unlinks files in `dir` until killed.
pid_t startChurn(const std::filesystem::path& dir) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (unsigned long i = 0;; ++i) {
        const std::string name = (dir / ("churn" + std::to_string(i % 64))).string();
        std::FILE* file = std::fopen(name.c_str(), "w");
        if (file != nullptr) std::fclose(file);
        unlink(name.c_str());
    }
}

bool cpuWindow(const char* what, std::size_t refreshesBefore, const display_ctl::console::StateWatcher& watcher) {
    const double start = cpuSecondsOfThisProcess();
    std::this_thread::sleep_for(kCpuWindow);
    const double percent = (cpuSecondsOfThisProcess() - start) / std::chrono::duration<double>(kCpuWindow).count() * 100;
    const bool met = percent < kCpuTargetPercent;
    std::printf("watcher, %d entries, %-9s %.2f%% of a core, %llu refreshes in %lld s  (target: under 2%%: %s)\n",
                kEntries, what, percent,
                static_cast<unsigned long long>(watcher.counts().refreshes - refreshesBefore),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCpuWindow).count()),
                met ? "met" : "missed");
    return met;
}

int watcherStage() {
    test_support::TempStateDir dir;
    if (dir.path().empty()) return 2;
    furnish(dir.path());
    for (int i = 0; i < kEntries; ++i) std::ofstream(dir.path() / ("entry" + std::to_string(i)));
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    const display_ctl::Environment env{.out = out, .err = err, .in = in, .defaultStateDir = dir.path()};
    display_ctl::console::StateWatcher watcher(dir.path(), 250ms,
                                               [&] { return display_ctl::console::gatherStatus(dir.path(), env); });
    std::this_thread::sleep_for(1s);  // past the first look
    bool met = cpuWindow("at rest", watcher.counts().refreshes, watcher);
    const pid_t churn = startChurn(dir.path());
    met = cpuWindow("churned", watcher.counts().refreshes, watcher) && met;
    kill(churn, SIGKILL);
    waitpid(churn, nullptr, 0);
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string stage = argc > 1 ? argv[1] : "all";
    int status = 0;
    if (stage == "state" || stage == "all") status = std::max(status, stateStage());
    if (stage == "watcher" || stage == "all") status = std::max(status, watcherStage());
    return status;
}
