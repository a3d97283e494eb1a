#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/host/child_loops.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"
#include "state/state_entries.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

struct SentNote {
    int note = 0;
    int velocity = 0;
    Clock::time_point writtenAt;
    std::optional<Clock::time_point> lineSeenAt;
};

struct BridgeFigures {
    Summary latency;
    std::size_t notes = 0;
    std::size_t notesJudged = 0;
    std::size_t notesMissing = 0;
    Summary noteToLine;
    Summary noteToPacket;
    Summary packetAfterAckOrNote;  // host part of the note's road
    double cpuReleased = 0;
    double cpuReleasedFloor = 0;  // the mode poll floor loop, beside it
    double cpuSilentLive = 0;
    double cpuInputGone = 0;  // live, silent device, midi0 removed: the input is looked for every 250 ms
    unsigned long peakKiB = 0;
};

// Writes Note On messages into the midi0 FIFO at irregular intervals, so that
// they fall at every phase of the bridge's 50 ms send cycle.
void playNotes(const fs::path& fifo, std::chrono::milliseconds length, std::vector<SentNote>& log,
               std::mutex& logMutex) {
    int fd = -1;
    waitFor(
        [&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        "the bridge to read its MIDI input");
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> gap(7, 45);
    const auto end = Clock::now() + length;
    for (int i = 0; Clock::now() < end; ++i) {
        SentNote sent;
        sent.note = 36 + i % 24;
        sent.velocity = 1 + (i * 37) % 127;
        const std::array<std::uint8_t, 3> bytes{0x90, static_cast<std::uint8_t>(sent.note),
                                                static_cast<std::uint8_t>(sent.velocity)};
        {
            // Logged before the line can appear, so the line handler always finds it.
            const std::scoped_lock lock(logMutex);
            if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
            sent.writtenAt = Clock::now();
            log.push_back(sent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
    }
    ::close(fd);
}

void judgeNotes(const std::vector<SentNote>& notes, const std::vector<display_sim::ReceivedPacket>& packets,
                BridgeFigures& figures) {
    std::vector<double> toLine;
    std::vector<double> toPacket;
    std::vector<double> hostPart;
    for (std::size_t k = 0; k < notes.size(); ++k) {
        const SentNote& n = notes[k];
        if (!n.lineSeenAt) continue;
        toLine.push_back(microsOf(*n.lineSeenAt - n.writtenAt));
        const std::size_t column = static_cast<std::size_t>(n.note - 36) % common::kColumns;
        // The first packet whose ACK was written after the note's line had
        // appeared: the bridge can only have taken its copy of the row after that.
        const auto first = std::find_if(packets.begin(), packets.end(), [&](const auto& p) {
            return p.ackSentAt != Clock::time_point{} && p.ackSentAt > *n.lineSeenAt;
        });
        if (first == packets.end()) continue;
        // A later note for the same column, already in before that packet, replaces this one legitimately.
        const bool superseded = std::any_of(notes.begin() + static_cast<std::ptrdiff_t>(k) + 1, notes.end(),
                                            [&](const SentNote& later) {
                                                return static_cast<std::size_t>(later.note - 36) % common::kColumns ==
                                                           column &&
                                                       later.writtenAt < first->arrivedAt;
                                            });
        if (superseded) continue;
        ++figures.notesJudged;
        if (first->row.onTimes[column] != n.velocity) {
            ++figures.notesMissing;
            const auto since = [&n](Clock::time_point t) { return fixed(microsOf(t - n.writtenAt), 0); };
            const auto next = std::next(first);
            std::fprintf(stderr,
                         "host_bench: note %zu (note %d velocity %d, column %zu) written at 0 us, line read at %s us; "
                         "packet %zu: ACK at %s us, arrived at %s us, column %u; next packet: column %u\n",
                         k, n.note, n.velocity, column, since(*n.lineSeenAt).c_str(), first->number,
                         since(first->ackSentAt).c_str(), since(first->arrivedAt).c_str(),
                         unsigned{first->row.onTimes[column]},
                         next == packets.end() ? 0U : unsigned{next->row.onTimes[column]});
        }
        const auto carrier = std::find_if(packets.begin(), packets.end(), [&](const auto& p) {
            return p.arrivedAt > n.writtenAt && p.row.onTimes[column] == n.velocity;
        });
        if (carrier == packets.end()) continue;
        toPacket.push_back(microsOf(carrier->arrivedAt - n.writtenAt));
        hostPart.push_back(microsOf(carrier->arrivedAt - std::max(carrier->ackSentAt, *n.lineSeenAt)));
    }
    figures.noteToLine = summarize(std::move(toLine));
    figures.noteToPacket = summarize(std::move(toPacket));
    figures.packetAfterAckOrNote = summarize(std::move(hostPart));
}

BridgeFigures measureBridge() {
    BridgeFigures figures;
    // The device answers after the bridge's 50 ms pause, so the figure is the bridge's own turnaround.
    auto stage = makeStage(display_sim::AckMode::handshake, std::chrono::milliseconds(60));
    display_sim::DisplaySimulator& simulator = *stage->simulator;
    stage->setMode("1");
    const fs::path fifo = state::midiStreamPath(stage->dir.path(), 0);
    if (::mkfifo(fifo.c_str(), 0600) != 0) giveUp("cannot make the MIDI FIFO");

    std::mutex logMutex;
    std::vector<SentNote> log;
    std::size_t noteLines = 0;
    const auto onLine = [&](std::string_view line, Clock::time_point seenAt) {
        if (line.find("Note On") == std::string_view::npos) return;
        const std::scoped_lock lock(logMutex);
        // FIFO order is kept from the write to the table: the k-th line is the k-th note.
        if (noteLines < log.size()) log[noteLines].lineSeenAt = seenAt;
        ++noteLines;
    };
    std::string error;
    // Read at once: the moment a note's line appears is a measured figure.
    auto bridge = MeasuredProgram::start({bridgePath(), "--in", "0"}, stage->env(), {"Waiting for ACK"}, onLine,
                                         std::chrono::milliseconds(0), &error);
    if (!bridge) giveUp(error);
    if (!simulator.waitForPackets(1, kWindows.limit)) giveUp("the bridge sent no row: " + bridge->lastErrorLine());

    const auto from = Clock::now();
    playNotes(fifo, kWindows.bridgeRun, log, logMutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last notes' packets
    const auto to = Clock::now();
    figures.latency = summarize(handshakeMicros(simulator, from, to));
    {
        const std::scoped_lock lock(logMutex);
        figures.notes = log.size();
        judgeNotes(log, simulator.packets(), figures);
    }

    // Port released: not live mode.
    stage->setMode("0");
    waitFor([&] { return !simulator.hostHoldsPort(); }, "the bridge to release the port");
    std::tie(figures.cpuReleased, figures.cpuReleasedFloor) = cpuBesideFloor(*bridge, kModePollLoopOption, *stage);

    // Live mode, silent device.
    simulator.setAckMode(display_sim::AckMode::silent);
    const std::size_t waits = bridge->linesContaining("Waiting for ACK");
    stage->setMode("1");
    if (!bridge->waitForLineCount("Waiting for ACK", waits + 1, kWindows.limit)) giveUp("the bridge never went live");
    waitUntilNoPackets(simulator);
    figures.cpuSilentLive = cpuPercent(*bridge, kWindows.waiting);

    // The same with its MIDI input gone.
    if (::unlink(fifo.c_str()) != 0) giveUp("cannot remove the MIDI FIFO");
    waitFor([&] { return bridge->lastErrorLine().find("went away") != std::string::npos; },
            "the bridge to notice its input gone");
    figures.cpuInputGone = cpuPercent(*bridge, kWindows.waiting);

    figures.peakKiB = bridge->peakResidentKiB().value_or(0);
    bridge->stop();
    return figures;
}

// The bridge's bare loop (child_loops.h, --bridge-loop) under the bridge's
// conditions for `length`: its ACK -> packet turns in microseconds.
std::vector<double> bridgeFloorMicros(std::chrono::milliseconds length) {
    auto stage = makeStage(display_sim::AckMode::handshake, std::chrono::milliseconds(60));
    std::string error;
    auto loop = MeasuredProgram::start({thisBenchmark(), std::string(kBridgeLoopOption), stage->dir.path().string()},
                                       stage->env(), {}, {}, std::chrono::milliseconds(0), &error);
    if (!loop) giveUp(error);
    if (!stage->simulator->waitForPackets(1, kWindows.limit)) {
        giveUp("the bridge's bare loop sent no row: " + loop->lastErrorLine());
    }
    const auto from = Clock::now();
    std::this_thread::sleep_for(length);
    const auto to = Clock::now();
    loop->stop();
    return handshakeMicros(*stage->simulator, from, to);
}

}  // namespace

void bridgeStage(Report& report) {
    // The bare loop runs half its time before the bridge and half after, so
    // that it meets the machine as the bridge did.
    std::vector<double> floorMicros = bridgeFloorMicros(kWindows.bridgeRun / 2);
    const BridgeFigures bridge = measureBridge();
    const std::vector<double> after = bridgeFloorMicros(kWindows.bridgeRun / 2);
    floorMicros.insert(floorMicros.end(), after.begin(), after.end());
    const Summary floor = summarize(std::move(floorMicros));
    addLatency(report, "MIDI bridge (ACK 60 ms after a row)", bridge.latency, std::nullopt);
    report.info("  a bare loop doing only the exchange, beside it, median / p99 / max (" +
                    std::to_string(floor.count) + " packets)",
                fixed(floor.median, 1) + " / " + fixed(floor.p99, 1) + " / " + fixed(floor.max, 1) + " us");
    report.atMost("  MIDI bridge's median over the bare loop's", bridge.latency.median - floor.median, 25, "us", 1);
    report.atMost("CPU, bridge with the port released", bridge.cpuReleased, 1.0, "%", 2);
    report.info("  a loop doing only the mode file reads and 10 ms sleeps, beside it",
                fixed(bridge.cpuReleasedFloor, 2) + " %");
    report.atMost("CPU, bridge live with a silent device", bridge.cpuSilentLive, 1.0, "%", 2);
    report.atMost("CPU, bridge live with a silent device and its MIDI input gone", bridge.cpuInputGone, 1.0, "%", 2);
    report.check("notes missing from the first packet after their line",
                 std::to_string(bridge.notesMissing) + " of " + std::to_string(bridge.notesJudged) + " judged (" +
                     std::to_string(bridge.notes) + " sent)",
                 "0", bridge.notesMissing == 0 && bridge.notesJudged > 0);
    report.info("Note On written -> table line read, median / p99",
                fixed(bridge.noteToLine.median, 1) + " / " + fixed(bridge.noteToLine.p99, 1) + " us");
    report.info("Note On written -> packet carrying it received, median / p99",
                fixed(bridge.noteToPacket.median / 1000, 2) + " / " + fixed(bridge.noteToPacket.p99 / 1000, 2) +
                    " ms");
    report.info("  of which after both the ACK and the line, median / p99",
                fixed(bridge.packetAfterAckOrNote.median, 1) + " / " + fixed(bridge.packetAfterAckOrNote.p99, 1) +
                    " us");
    addPeakMemory(report, "midi_bridge", bridge.peakKiB);
}

}  // namespace bench
