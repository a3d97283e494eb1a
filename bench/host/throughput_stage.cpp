#include <array>
#include <map>
#include <string>
#include <vector>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"

namespace bench {
namespace {

// A program to measure, and whether it publishes its status entry (the
// player reads TESSALINE_PUBLISH once, at start).
struct Measured {
    std::vector<std::string> argv;
    bool publishing = true;
};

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
            const std::map<std::string, std::string> extraEnv =
                programs[p].publishing ? std::map<std::string, std::string>{}
                                       : std::map<std::string, std::string>{{"TESSALINE_PUBLISH", "0"}};
            rates[p].push_back(runAgainstInstantDevice(programs[p].argv, std::chrono::seconds(1), extraEnv).rows.rate());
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
