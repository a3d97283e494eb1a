// The measurements the stages share: packets in a window, a run against a
// device that ACKs at once, handshake latencies from the simulator's
// timestamps, CPU shares, waits for a state, and the figures every program
// gets in the report.
#pragma once

#include <chrono>
#include <map>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/host/fixtures.h"
#include "bench/host/measured_program.h"
#include "bench/host/report.h"
#include "bench/host/statistics.h"
#include "display_sim/display_simulator.h"

namespace bench {

[[nodiscard]] double secondsOf(Clock::duration span);
[[nodiscard]] double microsOf(Clock::duration span);

struct Window {
    std::size_t packets = 0;
    double seconds = 0;
    [[nodiscard]] double rate() const { return seconds > 0 ? static_cast<double>(packets) / seconds : 0; }
};

// Packets the simulator receives during `length`, after `warmUp`; the window's
// bounds go to `from` and `to` when given.
Window countPackets(const display_sim::DisplaySimulator& simulator, std::chrono::milliseconds warmUp,
                    std::chrono::milliseconds length, Clock::time_point* from = nullptr,
                    Clock::time_point* to = nullptr);

// Stands for the scratch directory in a command line of runAgainstInstantDevice().
inline constexpr std::string_view kDirPlaceholder = "@DIR";

// What a device that ACKs at once (instant_device.h) saw of one program in a window.
struct InstantWindow {
    Window rows;                     // packets received in the window
    std::vector<double> turnMicros;  // ACK written -> packet read, for packets read in the window
};

// Runs `program` (a child process; kDirPlaceholder in its arguments replaced
// by the directory) in a fresh state directory with mode 0, the player's
// inputs and a device that ACKs at once on its port, and measures `window`
// after a warm-up. `extraEnv` is added to the child's environment.
[[nodiscard]] InstantWindow runAgainstInstantDevice(const std::vector<std::string>& program,
                                                    std::chrono::milliseconds window,
                                                    const std::map<std::string, std::string>& extraEnv = {});

// ACK written -> last packet byte received, in microseconds, for packets that arrived in [from, to].
[[nodiscard]] std::vector<double> handshakeMicros(const display_sim::DisplaySimulator& simulator,
                                                  Clock::time_point from, Clock::time_point to);

// Share of one core each program used over the same `length`, in percent.
[[nodiscard]] std::vector<double> cpuPercents(const std::vector<const MeasuredProgram*>& programs,
                                              std::chrono::milliseconds length);
[[nodiscard]] double cpuPercent(const MeasuredProgram& program, std::chrono::milliseconds length);

// The program's CPU share and, over the same window, that of a floor loop
// (this benchmark run with `floorOption`, see child_loops.h) doing only the
// system calls and 10 ms sleeps that the waiting state requires.
[[nodiscard]] std::pair<double, double> cpuBesideFloor(const MeasuredProgram& program, std::string_view floorOption,
                                                       const Stage& stage);

// Waits until the simulator has received no packet for kWindows.quiet.
void waitUntilNoPackets(const display_sim::DisplaySimulator& simulator);
// Waits (kWindows.limit at most, else gives up) until `condition` holds.
void waitFor(const std::function<bool()>& condition, const std::string& what);

// The image player's ACK -> packet median target, whatever the device's pace.
inline constexpr double kPlayerMedianTargetUs = 100.0;

// The handshake latency's lines: p99 at most 1 ms; the median at most
// `medianTargetUs` where the stage has an absolute one (the bridge's median is
// judged against its bare loop instead).
void addLatency(Report& report, const std::string& who, const Summary& s, std::optional<double> medianTargetUs);
void addPeakMemory(Report& report, const std::string& who, unsigned long kib);

}  // namespace bench
