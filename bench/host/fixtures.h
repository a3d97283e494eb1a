// What every stage of host_bench sets up: the programs to run, their input
// files, a private state directory with the display simulator on its port,
// and the lengths of the measuring windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/host/measured_program.h"
#include "common/row_packet.h"
#include "display_sim/display_simulator.h"
#include "display_sim/line_pace.h"
#include "tests/support/temp_state_dir.h"

namespace bench {

inline constexpr std::uint32_t kLineBaud = 115200;
inline constexpr double kLineRowsPerSecond =
    static_cast<double>(kLineBaud) / static_cast<double>((common::kRowPacketSize + 1) * display_sim::kBitsPerByte);
inline constexpr int kBitmapHeight = 32;
// The port the benchmark's devices are published as, in each state directory.
inline constexpr std::string_view kPortName = "COM3";
// The player's input files, in the state directory beside its entries.
inline constexpr std::string_view kConfigFileName = "config.txt";
inline constexpr std::string_view kBitmapFileName = "picture.bmp";
// The player prints six lines a row; its pipe is drained in batches so that
// the benchmark's reader does not compete with it six times a row.
inline constexpr std::chrono::milliseconds kPlayerDrainPause{10};

// Lengths of the measuring windows; long enough for stable figures, short
// enough that the whole run stays around two and a half minutes.
struct Windows {
    std::chrono::milliseconds warmUp{500};
    std::chrono::milliseconds throughput{3000};
    std::chrono::milliseconds waiting{5000};
    // A row every 60 ms: about 500 turns, so that the p99 is not decided by
    // one or two of them.
    std::chrono::milliseconds bridgeRun{30000};
    std::chrono::milliseconds quiet{1200};  // no packet for this long: the device is taken as silent
    std::chrono::milliseconds limit{20000};  // bound of every wait for a state
};
inline constexpr Windows kWindows;

// Says why on stderr and ends the benchmark with status 2.
[[noreturn]] void giveUp(const std::string& why);

// The programs to run: the ones this benchmark was built with, unless
// BENCH_BITMAP_PLAYER or BENCH_MIDI_BRIDGE in the environment name others (to
// compare two builds under the same load).
[[nodiscard]] std::string playerPath();
[[nodiscard]] std::string bridgePath();
// This program, which also runs the reference and floor loops as child processes.
[[nodiscard]] std::string thisBenchmark();

// The player's command line for a state directory `dir` (its input files there).
[[nodiscard]] std::vector<std::string> playerCommand(const std::filesystem::path& dir);
// Writes the player's configuration and bitmap into `dir`; gives up on failure.
void writePlayerInputs(const test_support::TempStateDir& dir);

// One stage's private state directory and the simulator on its port.
struct Stage {
    test_support::TempStateDir dir;
    std::unique_ptr<display_sim::DisplaySimulator> simulator;

    [[nodiscard]] std::map<std::string, std::string> env() const { return dir.env(); }
    [[nodiscard]] std::filesystem::path port() const;
    void setMode(std::string_view mode) const;
};

[[nodiscard]] std::unique_ptr<Stage> makeStage(
    display_sim::AckMode mode, std::chrono::milliseconds ackDelay,
    std::function<void(const display_sim::ReceivedPacket&)> onPacket = {});

// The player against the stage's simulator, its waiting states watched.
[[nodiscard]] std::unique_ptr<MeasuredProgram> startPlayer(const Stage& stage);

}  // namespace bench
