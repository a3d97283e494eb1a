// host_bench: the real bitmap_player and midi_bridge against the display
// simulator on a pseudo-terminal, measured in one run and printed as a table
// of figure, value, target and PASS/MISS.
//
// How this works
// - The simulator runs in this process (display_sim_core); the programs run as
//   child processes against a private state directory, so nothing here touches
//   /var/lib/tessaline or a real serial port.
// - Handshake latency comes from the simulator's own per-packet timestamps:
//   the moment it wrote the ACK and the moment the packet's last byte arrived.
// - Throughput counts the packets a device that ACKs at once (InstantDevice)
//   received in a timed window. The reference loop, a child process like the
//   player, does only what every row must do: read the mode file, look for the
//   user pattern file, open the port exclusively and raw, read the ACK, write
//   56 bytes, let them leave, close.
// - Line pace at 115200 baud: the simulator's worker is held after each packet
//   until the packet and the next ACK would have crossed the line (57 bytes at
//   10 bits each), and sends that ACK then. It is held in the packet hook
//   rather than through the simulator's own pace (lineBaud), because that
//   pace drops the pending ACK when the host closes the port, and the host's
//   next open then gets an ACK at once: a player that reopens the port for
//   every row would run at many times the line's rate.
// - CPU while waiting: the run time of all the program's threads (from
//   /proc/<pid>/task/*/schedstat) over a window of a few seconds.
// - MIDI: Note On bytes go into the bridge's midi0 FIFO; "arrived" is the
//   moment its table line was read from the bridge's stdout pipe.
// - Peak memory: VmHWM from /proc/<pid>/status just before stopping.
//
// The parts: host/fixtures (set-up), host/measuring (shared measurements),
// host/child_loops (the reference and floor loops this program also runs),
// host/*_stage.cpp (one file per stage), host/report (the table).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/report.h"
#include "bench/host/stages.h"

namespace {

constexpr std::string_view kUsage =
    "usage: host_bench [STAGE...]\n"
    "  Runs the stages named (all by default, in this order): throughput, instant, paced,\n"
    "  player, bridge, callback, showing; prints a table of figure, value, target and PASS/MISS.\n"
    "  Exit status: 0 every figure met its target, 1 one missed, 2 the benchmark could not run.\n"
    "  BENCH_BITMAP_PLAYER, BENCH_MIDI_BRIDGE: other builds of the programs to run.\n";

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// CPU time the hypervisor gave to others while this virtual machine wanted
// it ("steal" in /proc/stat, all CPUs), in milliseconds: a run during which
// it grew says more about the host than about the programs.
std::optional<double> stolenMillis() {
    std::ifstream in("/proc/stat");
    std::string label;
    std::array<unsigned long long, 8> ticks{};
    if (!(in >> label) || label != "cpu") return std::nullopt;
    for (auto& value : ticks) {
        if (!(in >> value)) return std::nullopt;
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::nullopt;
    return static_cast<double>(ticks[7]) * 1000.0 / static_cast<double>(perSecond);
}

}  // namespace

// host_bench [STAGE...] (see kUsage); a partial run is for investigating one figure.
int main(int argc, char** argv) {
    bench::runChildLoopIfAsked(argc, argv);
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (bench::playerPath().empty() || bench::bridgePath().empty()) {
        bench::giveUp("built without the paths of bitmap_player and midi_bridge");
    }
    const std::vector<std::string_view> known{"throughput", "instant", "paced", "player", "bridge", "callback", "showing"};
    std::vector<std::string_view> stages(argv + 1, argv + argc);
    for (const std::string_view stage : stages) {
        if (std::find(known.begin(), known.end(), stage) == known.end()) {
            bench::giveUp("unknown stage " + std::string(stage) +
                          " (throughput, instant, paced, player, bridge, callback, showing)");
        }
    }
    if (stages.empty()) stages = known;
    const auto wanted = [&stages](std::string_view stage) {
        return std::find(stages.begin(), stages.end(), stage) != stages.end();
    };
    const auto announce = [](const char* text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    };
    std::printf("host_bench: %u cores, load average %s at the start; "
                "a full run takes about two and a half minutes\n",
                std::thread::hardware_concurrency(), loadAverage().c_str());
    const auto stolenAtStart = stolenMillis();

    bench::Report report;
    unsigned long playerPeakKiB = 0;
    if (wanted("throughput")) {
        announce("- image player and reference loop, device that ACKs at once");
        bench::throughputStage(report);
    }
    if (wanted("instant")) {
        announce("- image player and reference loop, ACK -> packet with a device that ACKs at once");
        bench::instantStage(report);
    }
    if (wanted("paced")) {
        announce("- image player and reference loop, device paced as a 115200-baud line");
        bench::pacedStage(report, playerPeakKiB);
    }
    if (wanted("player")) {
        announce("- image player's waiting states");
        bench::playerStage(report, playerPeakKiB);
    }
    if (playerPeakKiB > 0) bench::addPeakMemory(report, "bitmap_player", playerPeakKiB);
    if (wanted("bridge")) {
        announce("- MIDI bridge: notes in live mode, then its waiting states");
        bench::bridgeStage(report);
    }
    if (wanted("callback")) {
        announce("- MIDI callback cost");
        bench::callbackStage(report);
    }
    if (wanted("showing")) {
        announce("- the console's \"Now showing\" feed against the display");
        bench::showingStage(report);
    }

    const auto stolenAtEnd = stolenMillis();
    std::printf("\nload average %s at the end", loadAverage().c_str());
    if (stolenAtStart && stolenAtEnd) {
        std::printf("; CPU time taken by the hypervisor during the run (steal): %.0f ms",
                    *stolenAtEnd - *stolenAtStart);
    }
    std::printf("\n\n");
    return report.print() ? 0 : 1;
}
