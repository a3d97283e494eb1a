#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"

namespace bench {
namespace {

// What one host (the player or the reference loop) did with a device paced as
// the line, pooled over its rounds.
struct PacedRun {
    std::size_t packets = 0;
    double seconds = 0;
    std::vector<double> latencyMicros;  // ACK written -> packet received
    double hostMicros = 0;  // the same, summed over the periods split below
    double simLateMicros = 0;  // ACK written later than the line allowed, summed
    std::size_t periods = 0;
    unsigned long peakKiB = 0;

    [[nodiscard]] double rowsPerSecond() const { return seconds > 0 ? static_cast<double>(packets) / seconds : 0; }
    [[nodiscard]] double meanHostMicros() const { return periods > 0 ? hostMicros / static_cast<double>(periods) : 0; }
    [[nodiscard]] double meanSimLateMicros() const {
        return periods > 0 ? simLateMicros / static_cast<double>(periods) : 0;
    }
};

// A row's period splits into the host's turnaround (ACK -> packet) and the
// device's part (packet -> next ACK: the line time plus whatever the simulator,
// sharing the machine, needed beyond it).
void splitPeriods(const std::vector<display_sim::ReceivedPacket>& packets, Clock::time_point from,
                  Clock::time_point to, PacedRun& run) {
    const double lineMicros = microsOf(display_sim::lineTime(common::kRowPacketSize + 1, kLineBaud));
    for (std::size_t i = 1; i < packets.size(); ++i) {
        const auto& previous = packets[i - 1];
        const auto& packet = packets[i];
        if (packet.arrivedAt < from || packet.arrivedAt > to || packet.ackSentAt <= previous.arrivedAt) continue;
        run.hostMicros += microsOf(packet.arrivedAt - packet.ackSentAt);
        run.simLateMicros += microsOf(packet.ackSentAt - previous.arrivedAt) - lineMicros;
        ++run.periods;
    }
}

using HostStarter = std::function<std::unique_ptr<MeasuredProgram>(const Stage&)>;

// Holds the next ACK until the packet and the ACK would have crossed the line,
// and then sends it on time, as a device's own clock would: a sleeping thread
// on this virtual machine wakes a hundred microseconds or more late, which
// would count against the host, so the last stretch is spent watching the
// clock instead.
void waitForLineOnTime(Clock::time_point packetArrived) {
    constexpr auto kWatchedStretch = std::chrono::microseconds(400);
    const auto due = packetArrived + display_sim::lineTime(common::kRowPacketSize + 1, kLineBaud);
    if (due - Clock::now() > kWatchedStretch) std::this_thread::sleep_until(due - kWatchedStretch);
    while (Clock::now() < due) std::this_thread::yield();
}

// One round: a fresh simulator paced as the line, the host started against it,
// one measuring window, added to `run`.
void addPacedRound(const HostStarter& startHost, std::chrono::milliseconds window, PacedRun& run) {
    auto stage = makeStage(display_sim::AckMode::handshake, std::chrono::milliseconds(0),
                           [](const display_sim::ReceivedPacket& p) { waitForLineOnTime(p.arrivedAt); });
    stage->setMode("0");
    auto host = startHost(*stage);
    if (!stage->simulator->waitForPackets(1, kWindows.limit)) giveUp("no row arrived: " + host->lastErrorLine());
    Clock::time_point from;
    Clock::time_point to;
    const Window counted = countPackets(*stage->simulator, kWindows.warmUp, window, &from, &to);
    run.packets += counted.packets;
    run.seconds += counted.seconds;
    const std::vector<double> latency = handshakeMicros(*stage->simulator, from, to);
    run.latencyMicros.insert(run.latencyMicros.end(), latency.begin(), latency.end());
    splitPeriods(stage->simulator->packets(), from, to, run);
    run.peakKiB = std::max(run.peakKiB, host->peakResidentKiB().value_or(0));
    host->stop();
}

std::unique_ptr<MeasuredProgram> startReferenceLoop(const Stage& stage) {
    std::string error;
    auto loop = MeasuredProgram::start({thisBenchmark(), std::string(kReferenceLoopOption), stage.dir.path().string()},
                                       stage.env(), {}, {}, kPlayerDrainPause, &error);
    if (!loop) giveUp(error);
    return loop;
}

// The player and the reference loop take turns, so that both meet the same
// moments of the machine: the reference's figures are the floor that this
// machine's pseudo-terminals and scheduler leave any host.
struct PacedFigures {
    PacedRun player;
    PacedRun reference;
};

PacedFigures measurePaced() {
    constexpr int kRounds = 3;
    PacedFigures figures;
    for (int round = 0; round < kRounds; ++round) {
        addPacedRound(startPlayer, kWindows.throughput / kRounds * 2, figures.player);
        addPacedRound(startReferenceLoop, kWindows.throughput / kRounds * 2, figures.reference);
    }
    return figures;
}

}  // namespace

void pacedStage(Report& report, unsigned long& peakKiB) {
    const PacedFigures paced = measurePaced();
    const Summary playerLatency = summarize(paced.player.latencyMicros);
    const Summary referenceLatency = summarize(paced.reference.latencyMicros);
    addLatency(report, "image player (115200-baud pace)", playerLatency, kPlayerMedianTargetUs);
    report.info("  reference loop at the same pace, median / p99 / max (the machine's floor)",
                fixed(referenceLatency.median, 1) + " / " + fixed(referenceLatency.p99, 1) + " / " +
                    fixed(referenceLatency.max, 1) + " us");
    report.info("image player at 115200 baud (line allows " + fixed(kLineRowsPerSecond, 1) + ")",
                fixed(paced.player.rowsPerSecond(), 1) + " rows/s");
    const double lineShare = 100.0 * paced.player.rowsPerSecond() / kLineRowsPerSecond;
    report.atLeast("share of the 115200-baud line's row rate", lineShare, 99, "%", 1);
    report.info("  reference loop at the same pace (the machine's floor)",
                fixed(100.0 * paced.reference.rowsPerSecond() / kLineRowsPerSecond, 1) + " %");
    const double lineMicros = 1e6 / kLineRowsPerSecond;
    const auto period = [lineMicros](const PacedRun& run) {
        return fixed(lineMicros, 0) + " + " + fixed(run.meanHostMicros(), 0) + " + " +
               fixed(run.meanSimLateMicros(), 0) + " us";
    };
    report.info("  row period, player: line + host turnaround + simulator's lateness (means)", period(paced.player));
    report.info("  row period, reference loop: the same", period(paced.reference));
    report.info("  share the player alone leaves (line / (line + host turnaround))",
                fixed(100.0 * lineMicros / (lineMicros + paced.player.meanHostMicros()), 1) + " %");
    peakKiB = std::max(peakKiB, paced.player.peakKiB);
}

}  // namespace bench
