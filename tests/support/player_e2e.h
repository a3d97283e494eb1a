// Helpers of the image player's end-to-end tests: the real bitmap_player runs
// as a child process against the display simulator on a pseudo-terminal, in a
// fresh state directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/row_packet.h"
#include "tests/support/child_process.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"
#include "display_sim/display_simulator.h"

namespace player_e2e {

using OnTimes = std::array<std::uint16_t, common::kColumns>;

// A port name that, once its entry in the state directory is gone, falls
// through to /dev/<name>, which does not exist: never to /dev/ttyS*.
inline constexpr std::string_view kSimPort = "SIMPORT";
inline constexpr std::size_t kManualPatternRows = 15;

inline std::string configText(const std::vector<unsigned>& micros) {
    std::string text;
    for (const unsigned value : micros) text += std::to_string(value) + "\n";
    return text;
}

// Column c at 1000 + 50c microseconds: c + 20 ticks, every column told apart.
inline std::vector<unsigned> distinctMicros() {
    std::vector<unsigned> micros;
    for (unsigned c = 0; c < common::kColumns; ++c) micros.push_back(1000 + 50 * c);
    return micros;
}

inline OnTimes distinctTicks() {
    OnTimes ticks{};
    for (std::size_t c = 0; c < common::kColumns; ++c) ticks[c] = static_cast<std::uint16_t>(c + 20);
    return ticks;
}

// The 56 bytes of a player packet with these on-times, written out by hand:
// "KZRW", command 1, argument 800 (0x0320), then the on-times little-endian.
inline common::RowPacketBytes playerPacket(const OnTimes& onTimes) {
    common::RowPacketBytes bytes{'K', 'Z', 'R', 'W', 0x01, 0x00, 0x20, 0x03};
    for (std::size_t c = 0; c < common::kColumns; ++c) {
        bytes[8 + 2 * c] = static_cast<std::uint8_t>(onTimes[c] & 0xFF);
        bytes[9 + 2 * c] = static_cast<std::uint8_t>(onTimes[c] >> 8);
    }
    return bytes;
}

inline std::size_t countOf(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Lines a row prints on its way through sendData when the device ACKs at once.
inline std::string sendLines() {
    return "Open Thing\nWaiting for ACK\nACK Received: Writing 56 bytes.\nClose Thing\n";
}

// The trace of one pattern row, as the program prints it: "Arg" and the
// number before each half of the row, a line per column ("A<k> - <tick>
// Writing <k>" when lit, "BWriting <k>" when dark), then the row's 24 values.
// `lit` is the row written out by the test ('#' lit, '.' dark), so that the
// expected text never works the columns out of the numbers as the code does.
inline std::string patternTrace(int first, int second, std::string_view lit, const OnTimes& ticks) {
    std::string text;
    for (std::size_t k = 0; k < common::kColumns; ++k) {
        if (k == 0 || k == common::kColumns / 2) text += "Arg " + std::to_string(k == 0 ? first : second) + "\n";
        const std::string column = std::to_string(k);
        text += k < lit.size() && lit[k] == '#'
                    ? "A" + column + " - " + std::to_string(ticks[k]) + "  Writing " + column + "\n"
                    : "BWriting " + column + "\n";
    }
    for (std::size_t k = 0; k < common::kColumns; ++k) {
        text += "R " + std::to_string(k < lit.size() && lit[k] == '#' ? ticks[k] : 0) + "\n";
    }
    return text;
}

inline OnTimes patternRow(int first, int second, const OnTimes& ticks) {
    OnTimes row{};
    for (int bit = 0; bit < 12; ++bit) {
        if ((first >> bit) & 1) row[static_cast<std::size_t>(bit)] = ticks[static_cast<std::size_t>(bit)];
        if ((second >> bit) & 1) row[static_cast<std::size_t>(12 + bit)] = ticks[static_cast<std::size_t>(12 + bit)];
    }
    return row;
}

// The rows of a framed pattern: 6 solid, 1 blank, 8 pattern rows, and with
// `closing` 4 more solid rows.
inline std::vector<OnTimes> framedRows(const std::array<int, 16>& values, const OnTimes& ticks, bool closing) {
    std::vector<OnTimes> rowsOut(6, ticks);
    rowsOut.push_back(OnTimes{});
    for (std::size_t j = 0; j < 8; ++j) rowsOut.push_back(patternRow(values[2 * j], values[2 * j + 1], ticks));
    if (closing) rowsOut.insert(rowsOut.end(), 4, ticks);
    return rowsOut;
}

inline std::string blahAndOnTimeLines(const std::vector<unsigned>& micros) {
    std::string text;
    for (const unsigned value : micros) text += "Blah " + std::to_string(value) + "\n";
    for (std::size_t i = 0; i < micros.size(); ++i) {
        text += "onTime[" + std::to_string(i) + "] = " + std::to_string(micros[i]) + "\n";
    }
    return text;
}

// A state directory, the simulator publishing its port there, and the player.
// Members are destroyed player first, then the simulator, then the directory.
class PlayerE2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_FALSE(test_support::kBitmapPlayerPath.empty()) << "bitmap_player is not part of this build";
    }

    // The simulator on `port`; `stopAfter` > 0 makes the device fall silent
    // once that packet has arrived (decided before its next ACK is due, hence
    // the ACK delay), so that a test can act while the player waits.
    void startSimulator(display_sim::SimulatorOptions options = {}, std::string_view port = kSimPort) {
        options.stateDir = dir.path();
        options.portName = std::string(port);
        // The delay also covers the moment between a host's open and its raw
        // set-up, in which a fresh terminal would still echo the ACK back.
        if (options.ackDelay.count() == 0) options.ackDelay = std::chrono::milliseconds(30);
        options.slavePermissions = 0666;
        options.keepAllPackets = true;  // packetBytes() reads the whole run back
        if (record) {
            display_sim::PerformanceReply reply;
            reply.record = *record;
            reply.pieces = {3, 5};  // the readout assembles two reads
            reply.afterPackets = kManualPatternRows;
            options.performance = reply;
        }  // reachable by a player run as an ordinary user
        options.onPacket = [this](const display_sim::ReceivedPacket& packet) {
            auto* simulator = current.load();
            if (simulator == nullptr) return;
            if (packet.number == silentAfter.load()) {
                simulator->setAckMode(display_sim::AckMode::silent);
                silenced = true;
            }
        };
        std::string error;
        sim = display_sim::DisplaySimulator::start(std::move(options), &error);
        ASSERT_TRUE(sim) << error;
        current = sim.get();
    }

    void startPlayer(const std::vector<std::string>& arguments, const test_support::SpawnOptions& options = {}) {
        std::vector<std::string> argv{std::string(test_support::kBitmapPlayerPath)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string error;
        player = test_support::ChildProcess::spawn(argv, dir.env(), options, &error);
        ASSERT_TRUE(player) << error;
    }

    std::string configOption() const { return "-c" + dir.file("config.txt").string(); }
    std::string bitmapOption() const { return "-b" + dir.file("picture.bmp").string(); }
    static std::string portOption() { return "-p" + std::string(kSimPort); }

    // True once the device has fallen silent (see startSimulator) and the
    // player, having opened the port `opens` times in all, reads for an ACK in
    // that last session. The player may get there before the device has even
    // read the packet that silences it; a test that turns the ACKs back on
    // must not do so before.
    bool playerWaitsOnSilentDevice(std::size_t opens) { return silenced && playerWaitsInSession(opens); }

    // True once the player has opened the port `opens` times in all and is
    // reading for an ACK in that last session.
    bool playerWaitsInSession(std::size_t opens) {
        const std::string out = player->stdoutText();
        if (countOf(out, "Open Thing\n") != opens) return false;
        return out.find("Waiting for ACK\n", out.rfind("Open Thing\n")) != std::string::npos;
    }

    // The end of the player's output, for failure messages.
    std::string outputTail() const {
        const std::string out = player->stdoutText();
        return "\n--- stdout (end) ---\n" + out.substr(out.size() > 1500 ? out.size() - 1500 : 0) +
               "--- stderr ---\n" + player->stderrText() + deviceState();
    }

    std::string deviceState() const {
        if (!sim) return {};
        return "--- device: holds " + std::to_string(sim->hostHoldsPort()) + ", opens " +
               std::to_string(sim->openCount()) + ", acks " + std::to_string(sim->acksSent()) + ", packets " +
               std::to_string(sim->packetCount()) + ", record sent " + std::to_string(sim->performanceSent()) + "\n";
    }

    // CPU share of one core the player used over `window`.
    double cpuShareOver(std::chrono::milliseconds window) {
        const double before = player->cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        test_support::waitUntil([&] { return std::chrono::steady_clock::now() - start >= window; }, window * 2);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return (player->cpuSeconds() - before) / seconds;
    }

    std::vector<common::RowPacketBytes> packetBytes() const {
        std::vector<common::RowPacketBytes> bytes;
        for (const auto& packet : sim->packets()) bytes.push_back(packet.bytes);
        return bytes;
    }

    // The device's answer to the performance readout, sent in two pieces at
    // the first open after the manual pattern's rows.
    std::optional<common::performanceData> record;
    test_support::TempStateDir dir;
    std::atomic<display_sim::DisplaySimulator*> current{nullptr};
    std::atomic<std::size_t> silentAfter{0};
    std::atomic<bool> silenced{false};
    std::unique_ptr<display_sim::DisplaySimulator> sim;
    std::unique_ptr<test_support::ChildProcess> player;
};

}  // namespace player_e2e
