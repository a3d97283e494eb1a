// ACK -> packet with a device that ACKs at once: the device stamps each ACK as
// it writes it and each packet as its last byte is read. With the ACK already
// waiting in the port, the turn is the host's whole road from one packet to
// the next (close, the mode file, the user pattern, the open and its checks,
// the ACK read, the packet written), so a host's own cost shows whatever the
// line's pace.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"

namespace bench {

// The player takes turns with the reference loop and with itself not
// publishing its status entry, 3 rounds of 1 s, the turns of each pooled.
void instantStage(Report& report) {
    constexpr int kRounds = 3;
    const std::string dir(kDirPlaceholder);
    const std::vector<std::string> player = playerCommand(dir);
    const std::vector<std::string> reference{thisBenchmark(), std::string(kReferenceLoopOption), dir};
    const std::map<std::string, std::string> unpublished{{"TESSALINE_PUBLISH", "0"}};
    std::vector<double> playerMicros;
    std::vector<double> referenceMicros;
    std::vector<double> unpublishedMicros;
    const auto addTurns = [](std::vector<double>& into, const InstantWindow& run) {
        into.insert(into.end(), run.turnMicros.begin(), run.turnMicros.end());
    };
    for (int round = 0; round < kRounds; ++round) {
        addTurns(playerMicros, runAgainstInstantDevice(player, std::chrono::seconds(1)));
        addTurns(referenceMicros, runAgainstInstantDevice(reference, std::chrono::seconds(1)));
        addTurns(unpublishedMicros, runAgainstInstantDevice(player, std::chrono::seconds(1), unpublished));
    }
    const Summary p = summarize(std::move(playerMicros));
    const Summary r = summarize(std::move(referenceMicros));
    const Summary u = summarize(std::move(unpublishedMicros));
    addLatency(report, "image player, device that ACKs at once (ACK -> packet)", p, kPlayerMedianTargetUs);
    report.info("  reference loop beside it, median / p99 / max (" + std::to_string(r.count) + " packets)",
                fixed(r.median, 1) + " / " + fixed(r.p99, 1) + " / " + fixed(r.max, 1) + " us");
    report.info("  image player not publishing (TESSALINE_PUBLISH=0), median / p99 (" + std::to_string(u.count) +
                    " packets)",
                fixed(u.median, 1) + " / " + fixed(u.p99, 1) + " us");
}

}  // namespace bench
