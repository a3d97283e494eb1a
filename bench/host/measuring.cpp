/*
 * Takes the stages' measurements by reading a counter or CPU time, sleeping for the window and
 * reading again, then dividing by the time that really passed. Latencies come from timestamps
 * instead: the packets whose arrival lies between the window's bounds are picked out afterwards.
 * Setup failures and timeouts go to giveUp(), and the code after those calls relies on it not
 * returning, since it uses the pointers just tested.
 */
#include "bench/host/measuring.h"

#include <optional>
#include <thread>

#include "bench/host/instant_device.h"
#include "state/state_entries.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace bench {

double secondsOf(Clock::duration span) { return std::chrono::duration<double>(span).count(); }
double microsOf(Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

Window countPackets(const display_sim::DisplaySimulator& simulator, std::chrono::milliseconds warmUp,
                    std::chrono::milliseconds length, Clock::time_point* from, Clock::time_point* to) {
    std::this_thread::sleep_for(warmUp);
    const std::size_t first = simulator.packetCount();
    // At both ends the count is read first and the clock second, so the small gap between the two
    // readings largely cancels. The real span is what counts: 204 packets in a sleep that took
    // 1.002 s make 203.6 a second, not 204.
    const auto begin = Clock::now();
    std::this_thread::sleep_for(length);
    const std::size_t last = simulator.packetCount();
    const auto end = Clock::now();
    if (from != nullptr) *from = begin;
    if (to != nullptr) *to = end;
    return {last - first, secondsOf(end - begin)};
}

InstantWindow runAgainstInstantDevice(const std::vector<std::string>& program, std::chrono::milliseconds window,
                                     const std::map<std::string, std::string>& extraEnv) {
    test_support::TempStateDir dir;
    if (dir.path().empty()) giveUp("cannot make a scratch directory");
    if (!dir.writeFile(state::kModeFileName, "0")) giveUp("cannot write the mode file");
    writePlayerInputs(dir);
    std::string error;
    // Published before the child starts, so the first ACK is already waiting when the program
    // opens the port. The order of declaration matters too: on return the child goes first, then
    // the device, then the directory both use.
    const auto device = InstantDevice::start(state::portEntryPath(dir.path(), kPortName), &error);
    if (!device) giveUp(error);
    std::vector<std::string> argv = program;
    for (std::string& argument : argv) {
        // Only the first placeholder in each argument is replaced: "@DIR/x" becomes the scratch
        // path followed by "/x".
        if (const auto at = argument.find(kDirPlaceholder); at != std::string::npos) {
            argument.replace(at, kDirPlaceholder.size(), dir.path().string());
        }
    }
    auto env = dir.env();
    // insert() keeps existing keys, so extraEnv can add variables but cannot override one that
    // dir.env() already sets.
    env.insert(extraEnv.begin(), extraEnv.end());
    auto child = MeasuredProgram::start(argv, env, {}, {}, kPlayerDrainPause, &error);
    if (!child) giveUp(error);
    waitFor([&] { return device->packetCount() > 0; }, "the first row of " + program.front());
    // The first row shows that the program is up; this pause keeps its start-up out of the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t first = device->packetCount();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(window);
    const std::size_t last = device->packetCount();
    const auto end = Clock::now();
    child->stop();
    InstantWindow measured{{last - first, secondsOf(end - begin)}, {}};
    for (const InstantDevice::Turn& turn : device->turns()) {
        // The device's list also holds turns from the warm-up and from the time until the child
        // stopped. The packet's read time decides, so a turn whose ACK was written before the
        // window still counts if its packet was read inside it.
        if (turn.packetRead < begin || turn.packetRead > end) continue;
        measured.turnMicros.push_back(microsOf(turn.packetRead - turn.ackWritten));
    }
    return measured;
}

std::vector<double> handshakeMicros(const display_sim::DisplaySimulator& simulator, Clock::time_point from,
                                    Clock::time_point to) {
    std::vector<double> micros;
    for (const auto& packet : simulator.packets()) {
        // A default time point marks a packet with no ACK time; subtracting it would yield the
        // time since the clock's epoch, not a latency.
        if (packet.ackSentAt == Clock::time_point{} || packet.arrivedAt < from || packet.arrivedAt > to) continue;
        micros.push_back(microsOf(packet.arrivedAt - packet.ackSentAt));
    }
    return micros;
}

// All programs share one sleep, so their figures meet the same load on the machine and can be
// compared. Results keep the order of `programs`.
std::vector<double> cpuPercents(const std::vector<const MeasuredProgram*>& programs, std::chrono::milliseconds length) {
    std::vector<std::optional<unsigned long long>> before;
    for (const MeasuredProgram* program : programs) before.push_back(program->cpuNanos());
    const auto begin = Clock::now();
    std::this_thread::sleep_for(length);
    const double elapsed = secondsOf(Clock::now() - begin);
    std::vector<double> percents;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const auto after = programs[i]->cpuNanos();
        // Either reading is empty once a program has been stopped or its /proc entry is gone.
        if (!before[i] || !after) giveUp("a program ended while its CPU time was measured");
        // Nanoseconds to seconds, then to a share of one core: 20,000,000 ns over 2 s is 0.02 / 2,
        // or 1%. Several busy threads can exceed 100%.
        percents.push_back(100.0 * static_cast<double>(*after - *before[i]) / 1e9 / elapsed);
    }
    return percents;
}

double cpuPercent(const MeasuredProgram& program, std::chrono::milliseconds length) {
    return cpuPercents({&program}, length).front();
}

// The caller must have brought `program` into the waiting state already, and nothing here may end
// that state. The first value returned is the program's, the second the floor loop's.
std::pair<double, double> cpuBesideFloor(const MeasuredProgram& program, std::string_view floorOption,
                                         const Stage& stage) {
    std::string error;
    const auto floor = MeasuredProgram::start({thisBenchmark(), std::string(floorOption), stage.dir.path().string()},
                                              stage.env(), {}, {}, {}, &error);
    if (!floor) giveUp(error);
    // Keeps the floor loop's own start-up out of its share.
    std::this_thread::sleep_for(kWindows.warmUp);
    const std::vector<double> percents = cpuPercents({&program, floor.get()}, kWindows.waiting);
    return {percents[0], percents[1]};
}

void waitUntilNoPackets(const display_sim::DisplaySimulator& simulator) {
    const auto deadline = Clock::now() + kWindows.limit;
    std::size_t seen = simulator.packetCount();
    auto since = Clock::now();
    // Each change in the count restarts the quiet period, and the deadline bounds the whole wait.
    // It is tested only while the quiet period is still running, so silence reached late still
    // counts as success.
    while (Clock::now() - since < kWindows.quiet) {
        if (Clock::now() > deadline) giveUp("the device was meant to be silent, yet packets keep arriving");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (const std::size_t now = simulator.packetCount(); now != seen) {
            seen = now;
            since = Clock::now();
        }
    }
}

void waitFor(const std::function<bool()>& condition, const std::string& what) {
    if (!test_support::waitUntil(condition, kWindows.limit)) giveUp("timed out waiting for " + what);
}

void addLatency(Report& report, const std::string& who, const Summary& s, std::optional<double> medianTargetUs) {
    if (medianTargetUs) {
        report.atMost("handshake latency, " + who + ", median", s.median, *medianTargetUs, "us", 1);
    } else {
        report.info("handshake latency, " + who + ", median", fixed(s.median, 1) + " us");
    }
    report.atMost("handshake latency, " + who + ", 99th percentile", s.p99, 1000, "us", 1);
    report.info("handshake latency, " + who + ", min / p10 / max (" + std::to_string(s.count) + " packets)",
                fixed(s.min, 1) + " / " + fixed(s.p10, 1) + " / " + fixed(s.max, 1) + " us");
}

void addPeakMemory(Report& report, const std::string& who, unsigned long kib) {
    // The limit is in MiB while the kernel reports KiB: 5120 KiB is judged as 5.0, and 10240 KiB
    // is the most that passes.
    report.atMost("peak resident memory, " + who, static_cast<double>(kib) / 1024.0, 10.0, "MiB", 2);
}

}  // namespace bench
