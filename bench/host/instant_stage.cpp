// ACK -> packet with a device that ACKs at once: the device stamps each ACK as
// it writes it and each packet as its last byte is read. With the ACK already
// waiting in the port, the turn is the host's whole road from one packet to
// the next (close, the mode file, the user pattern, the open and its checks,
// the ACK read, the packet written), so a host's own cost shows whatever the
// line's pace.
#include <string>
#include <utility>
#include <vector>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"

namespace bench {

// The player takes turns with the reference loop, 3 rounds of 1 s, the
// turns of each pooled.
void instantStage(Report& report) {
    constexpr int kRounds = 3;
    const std::string dir(kDirPlaceholder);
    const std::vector<std::string> player = playerCommand(dir);
    const std::vector<std::string> reference{thisBenchmark(), std::string(kReferenceLoopOption), dir};
    std::vector<double> playerMicros;
    std::vector<double> referenceMicros;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<double> p = runAgainstInstantDevice(player, std::chrono::seconds(1)).turnMicros;
        playerMicros.insert(playerMicros.end(), p.begin(), p.end());
        const std::vector<double> r = runAgainstInstantDevice(reference, std::chrono::seconds(1)).turnMicros;
        referenceMicros.insert(referenceMicros.end(), r.begin(), r.end());
    }
    const Summary p = summarize(std::move(playerMicros));
    const Summary r = summarize(std::move(referenceMicros));
    addLatency(report, "image player, device that ACKs at once (ACK -> packet)", p);
    report.info("  reference loop beside it, median / p99 / max (" + std::to_string(r.count) + " packets)",
                fixed(r.median, 1) + " / " + fixed(r.p99, 1) + " / " + fixed(r.max, 1) + " us");
}

}  // namespace bench
