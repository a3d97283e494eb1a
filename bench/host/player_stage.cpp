/*
 * Leads one player process through three idle states and measures its CPU share in each: waiting
 * for mode 0, waiting for a held port, and facing a silent device. Each state is entered from the
 * one before, so the order of the steps matters. The output lines the player prints confirm each
 * state before measuring starts. The report then judges the player's shares and gives the floor
 * loops' only for comparison.
 */
#include <algorithm>
#include <string>
#include <tuple>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"
#include "devices/serial.h"

namespace bench {
namespace {

struct PlayerFigures {
    double cpuWaitingForMode = 0;
    double cpuModePollFloor = 0;  // a loop doing only the mode wait's reads and sleeps, beside it
    double cpuBusyPortFloor = 0;  // a loop doing only open, flock and close every 10 ms, beside it
    double cpuWaitingForPort = 0;
    double cpuSilentDevice = 0;
    unsigned long peakKiB = 0;
};

PlayerFigures measurePlayer() {
    PlayerFigures figures;
    auto stage = makeStage(display_sim::AckMode::handshake, std::chrono::milliseconds(0));
    stage->setMode("0");
    auto player = startPlayer(*stage);
    display_sim::DisplaySimulator& simulator = *stage->simulator;
    if (!simulator.waitForPackets(1, kWindows.limit)) giveUp("the player sent no row: " + player->lastErrorLine());

    // Waiting for mode 0.
    stage->setMode("1");
    // This relies on startPlayer() having the text watched; otherwise the count stays 0 and the
    // wait times out.
    if (!player->waitForLineCount("Waiting for Mode 0", 1, kWindows.limit)) {
        giveUp("the player never waited for mode 0");
    }
    std::tie(figures.cpuWaitingForMode, figures.cpuModePollFloor) =
        cpuBesideFloor(*player, kModePollLoopOption, *stage);

    // Waiting for a port another program holds.
    std::string error;
    // Taken while mode 1 still holds the player back, so that mode 0 then sends it to a port
    // already in use.
    auto holder = devices::SerialPort::open(stage->port().string(), &error);
    if (!holder) giveUp("cannot hold the port: " + error);
    stage->setMode("0");
    if (!player->waitForLineCount("Trying Hard!", 1, kWindows.limit)) giveUp("the player never found the port busy");
    std::tie(figures.cpuWaitingForPort, figures.cpuBusyPortFloor) =
        cpuBesideFloor(*player, kBusyPortLoopOption, *stage);

    // A silent device.
    simulator.setAckMode(display_sim::AckMode::silent);
    holder.reset();
    const std::size_t waits = player->linesContaining("Waiting for ACK");
    // Earlier rows may have printed this text already, so one line more is asked for: with 40
    // seen, the wait ends at 41.
    if (!player->waitForLineCount("Waiting for ACK", waits + 1, kWindows.limit)) {
        giveUp("the player never took the port");
    }
    // Rows may still be arriving; the CPU share is taken only after they have stopped.
    waitUntilNoPackets(simulator);
    figures.cpuSilentDevice = cpuPercent(*player, kWindows.waiting);

    // Read before stop(), after which it would be nullopt and count as 0. The kernel keeps the
    // highest value, so one reading covers all three states.
    figures.peakKiB = player->peakResidentKiB().value_or(0);
    player->stop();
    return figures;
}

}  // namespace

void playerStage(Report& report, unsigned long& peakKiB) {
    const PlayerFigures player = measurePlayer();
    report.atMost("CPU, player waiting for mode 0", player.cpuWaitingForMode, 1.0, "%", 2);
    report.info("  a loop doing only the wait's mode file reads and 10 ms sleeps, beside it",
                fixed(player.cpuModePollFloor, 2) + " %");
    report.atMost("CPU, player waiting for a port another holds", player.cpuWaitingForPort, 1.0, "%", 2);
    report.info("  a loop doing only an open, flock and close every 10 ms, beside it",
                fixed(player.cpuBusyPortFloor, 2) + " %");
    report.atMost("CPU, player with a silent device", player.cpuSilentDevice, 1.0, "%", 2);
    // Keeps the larger value: 3000 passed in and 2800 measured here leaves 3000.
    peakKiB = std::max(peakKiB, player.peakKiB);
}

}  // namespace bench
