#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"
#include "bench/host/statistics.h"
#include "tests/support/child_process.h"
#include "tests/support/console_address.h"
#include "tests/support/programs.h"

namespace bench {
namespace {

// A "programs" event as the page gets it: when, and the player's place.
struct Seen {
    Clock::time_point at;
    std::uint64_t pass = 0;
    std::int64_t row = -1;
};

// The console the page talks to: `display_ctl serve` on the stage's state
// directory, its port and token from the address it prints.
struct Console {
    std::unique_ptr<test_support::ChildProcess> process;
    int port = 0;
    std::string token;
};

Console startConsole(const Stage& stage) {
    if (test_support::kDisplayCtlPath.empty()) giveUp("built without display_ctl");
    Console console;
    std::string error;
    console.process = test_support::ChildProcess::spawn(
        {std::string(test_support::kDisplayCtlPath), "serve", "--listen", "127.0.0.1:0"}, stage.env(), {}, &error);
    if (!console.process) giveUp("display_ctl serve did not start: " + error);
    const auto printed = test_support::printedAddress(*console.process);
    if (!printed) giveUp("display_ctl serve printed no address: " + console.process->stderrText());
    console.port = printed->port;
    console.token = printed->token;
    return console;
}

// Follows GET /api/events for `length`, keeping every "programs" event.
std::vector<Seen> followEvents(const Console& console, std::chrono::milliseconds length) {
    std::vector<Seen> seen;
    std::string text;
    const auto until = Clock::now() + length;
    httplib::Client client("127.0.0.1", console.port);
    client.set_read_timeout(std::chrono::seconds(5));
    client.Get("/api/events", httplib::Headers{{"Authorization", "Bearer " + console.token}},
               [&](const char* bytes, std::size_t size) {
                   const auto now = Clock::now();
                   text.append(bytes, size);
                   for (auto end = text.find("\n\n"); end != std::string::npos; end = text.find("\n\n")) {
                       const std::string block = text.substr(0, end);
                       text.erase(0, end + 2);
                       const auto data = block.find("\ndata: ");
                       if (!block.starts_with("event: programs") || data == std::string::npos) continue;
                       const auto view = nlohmann::json::parse(block.substr(data + 7), nullptr, false);
                       const auto& player = view["bitmap_player"];
                       if (!player.is_object() || player.value("state", "") != "sending") continue;
                       seen.push_back({now, player.value("pass", std::uint64_t{0}), player.value("row", std::int64_t{-1})});
                   }
                   return now < until;
               });
    return seen;
}

// How far behind the display each event was: from the moment the simulator
// received the packet after the one the event names (the display had moved
// on) until the event arrived; 0 when the display had not moved on yet.
std::vector<double> behindMillis(const std::vector<Seen>& seen, const std::vector<display_sim::ReceivedPacket>& packets) {
    std::vector<double> behind;
    for (const Seen& event : seen) {
        if (event.pass == 0 || event.row < 0) continue;
        const std::size_t shown = (event.pass - 1) * kBitmapHeight + static_cast<std::size_t>(event.row);
        // packets[k] is the packet of row k of the run (1-based numbers in the simulator).
        const std::size_t next = shown + 1;
        if (next >= packets.size() || packets[next].arrivedAt >= event.at) {
            behind.push_back(0);
            continue;
        }
        behind.push_back(std::chrono::duration<double, std::milli>(event.at - packets[next].arrivedAt).count());
    }
    return behind;
}

}  // namespace

// The player on a device paced as the line, the console beside it, and a
// client reading the console's event stream as the page does.
void showingStage(Report& report) {
    // About a 115200-baud line's pace: the console and the player share the machine as they would.
    auto stage = makeStage(display_sim::AckMode::handshake, std::chrono::milliseconds(5));
    stage->setMode("0");
    auto player = startPlayer(*stage);
    if (!stage->simulator->waitForPackets(1, kWindows.limit)) giveUp("no row arrived: " + player->lastErrorLine());
    const Console console = startConsole(*stage);
    const std::vector<Seen> seen = followEvents(console, kWindows.bridgeRun);
    const std::vector<double> behind = behindMillis(seen, stage->simulator->packets());
    player->stop();
    if (behind.size() < 10) giveUp("the console's event stream said too little about the player");
    const Summary s = summarize(behind);
    report.atMost("\"Now showing\" behind the display (event stream), 99th percentile", s.p99, 300, "ms", 1);
    report.info("  median / max (" + std::to_string(s.count) + " events)",
                fixed(s.median, 1) + " / " + fixed(s.max, 1) + " ms");
}

}  // namespace bench
