#include <array>
#include <string>
#include <thread>
#include <vector>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/instant_device.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"
#include "state/state_entries.h"

namespace bench {
namespace {

// Stands for the scratch directory in a command line of instantRate().
constexpr std::string_view kDirPlaceholder = "@DIR";

// A program to measure, and whether it publishes its status entry (the
// player reads TESSALINE_PUBLISH once, at start).
struct Measured {
    std::vector<std::string> argv;
    bool publishing = true;
};

// Rows per second that `program` (the player or the reference loop, a child
// process each) reaches with a device that ACKs at once.
double instantRate(const Measured& measured, std::chrono::milliseconds window) {
    const std::vector<std::string>& program = measured.argv;
    test_support::TempStateDir dir;
    if (dir.path().empty()) giveUp("cannot make a scratch directory");
    if (!dir.writeFile(state::kModeFileName, "0")) giveUp("cannot write the mode file");
    writePlayerInputs(dir);
    std::string error;
    const auto device = InstantDevice::start(state::portEntryPath(dir.path(), kPortName), &error);
    if (!device) giveUp(error);
    std::vector<std::string> argv = program;
    for (std::string& argument : argv) {
        if (const auto at = argument.find(kDirPlaceholder); at != std::string::npos) {
            argument.replace(at, kDirPlaceholder.size(), dir.path().string());
        }
    }
    auto env = dir.env();
    if (!measured.publishing) env["TESSALINE_PUBLISH"] = "0";
    auto child = MeasuredProgram::start(argv, env, {}, {}, kPlayerDrainPause, &error);
    if (!child) giveUp(error);
    waitFor([&] { return device->packetCount() > 0; }, "the first row of " + program.front());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t first = device->packetCount();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(window);
    const std::size_t last = device->packetCount();
    const double elapsed = secondsOf(Clock::now() - begin);
    child->stop();
    return static_cast<double>(last - first) / elapsed;
}

}  // namespace

// The machine's load changes from second to second, so the three loops take
// turns in short windows and each figure is the median of its rounds.
void throughputStage(Report& report) {
    constexpr int kRounds = 5;
    const std::string self = thisBenchmark();
    const std::string dir(kDirPlaceholder);
    const std::array<Measured, 4> programs{{
        {playerCommand(dir)},
        {{self, std::string(kReferenceLoopOption), dir}},
        {{self, std::string(kReferenceLoopOption), dir, std::string(kWithLinesArgument)}},
        {playerCommand(dir), false},
    }};
    std::array<std::vector<double>, 4> rates;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            rates[p].push_back(instantRate(programs[p], std::chrono::seconds(1)));
        }
    }
    const double player = summarize(rates[0]).median;
    const double reference = summarize(rates[1]).median;
    const double referenceWithLines = summarize(rates[2]).median;
    const double playerUnpublished = summarize(rates[3]).median;
    report.info("image player, device that ACKs at once (median of 5 s)", fixed(player, 0) + " rows/s");
    report.info("reference loop, device that ACKs at once (median of 5 s)", fixed(reference, 0) + " rows/s");
    report.info("  reference loop printing the player's 6 lines a row",
                fixed(referenceWithLines, 0) + " rows/s (" + fixed(100.0 * referenceWithLines / reference, 1) + " %)");
    report.info("image player without its status entry (TESSALINE_PUBLISH=0)", fixed(playerUnpublished, 0) + " rows/s");
    report.atLeast("image player throughput / reference loop", 100.0 * player / reference, 70, "%", 1);
    report.atLeast("image player publishing / not publishing", 100.0 * player / playerUnpublished, 98, "%", 1);
}

}  // namespace bench
