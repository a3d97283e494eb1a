// Shared pieces of the fault drills: the real programs run as child processes
// against the display simulator on a pseudo-terminal, in a fresh state
// directory, and each drill checks that nothing is lost.
//
// How this works
// - Every bitmap a drill plays has rows that are all different from each other
//   and from every row of a framed user pattern (each row lights the binary
//   digits of its number plus a marker column, never all 24 columns and never
//   none). So the packet stream the simulator records can be read back
//   unambiguously: checkPlayerStream() walks it and says whether it is exactly
//   whole passes of the bitmap(s) with the expected user patterns between
//   rows, every row once and in order, or where it first went wrong.
// - quiesce() stops the image player at a known point (mode 5, its waiting
//   line printed after a closed session), so that the rows it reports sent
//   ("ACK Received" lines) can be compared with the packets that arrived.
// - Unplugging keeps the port's entry in the state directory as a dangling
//   link (an unplugged adapter), so that a program never falls through to a
//   real /dev/ttyS* while the simulated device is away.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/row_packet.h"
#include "tests/support/player_e2e.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/host_port.h"
#include "tests/support/midi_fifo_writer.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"
#include "display_sim/display_simulator.h"

namespace drills {

using player_e2e::OnTimes;
using PacketList = std::vector<common::RowPacketBytes>;

// The image player's port in the drills. Not a COMn name: should its entry
// ever be missing it resolves to /dev/DRILLPORT, which does not exist.
inline constexpr std::string_view kPlayerPort = "DRILLPORT";
// The MIDI bridge always opens COM3.
inline constexpr std::string_view kBridgePort = "COM3";

// ---- bitmaps whose rows tell themselves apart --------------------------------------

// Row r lights the binary digits of r + 1 in columns 0 to 5 and the marker
// column; two bitmaps with different markers share no row.
inline std::string countingRow(int r, std::size_t marker) {
    std::string row(common::kColumns, '.');
    for (std::size_t bit = 0; bit < 6; ++bit) {
        if (((r + 1) >> bit) & 1) row[bit] = '#';
    }
    row[marker] = '#';
    return row;
}

inline bmptest::BmpSpec countingBitmap(int height, std::size_t marker = common::kColumns - 1) {
    bmptest::BmpSpec shape;
    shape.width = static_cast<std::int32_t>(common::kColumns);
    shape.height = height;
    for (int r = 0; r < height; ++r) shape.picture.push_back(countingRow(r, marker));
    return shape;
}

// The packets of one pass of `shape`, top row first, with these on-times.
inline PacketList passPackets(const bmptest::BmpSpec& shape, const OnTimes& ticks) {
    PacketList packets;
    for (const std::string& line : shape.picture) {
        OnTimes row{};
        for (std::size_t c = 0; c < common::kColumns; ++c) {
            if (line[c] == '#') row[c] = ticks[c];
        }
        packets.push_back(player_e2e::playerPacket(row));
    }
    return packets;
}

inline PacketList userPatternPackets(const std::array<int, 16>& values, const OnTimes& ticks) {
    PacketList packets;
    for (const OnTimes& row : player_e2e::framedRows(values, ticks, true)) {
        packets.push_back(player_e2e::playerPacket(row));
    }
    return packets;
}

inline std::string userPatternText(const std::array<int, 16>& values) {
    std::string text;
    for (std::size_t j = 0; j < 8; ++j) {
        text += std::to_string(values[2 * j]) + " " + std::to_string(values[2 * j + 1]) + "\n";
    }
    return text;
}

// ---- reading the packet stream back -------------------------------------------------

struct StreamCheck {
    bool ok = true;
    std::string problem;               // where the stream first went wrong
    std::vector<std::size_t> passes;   // which bitmap each pass played (index into `bitmaps`)
    bool lastPassWhole = true;         // false when the stream ends inside a pass
    std::size_t bitmapRows = 0;
    std::vector<std::size_t> patterns;  // which pattern was shown whole, in the order shown
    bool patternUnderWay = false;       // the stream ends inside a pattern
};

// Checks that `packets` is whole passes of the given bitmaps (each pass one
// bitmap throughout, starting at its top row) with user patterns between rows:
// each pattern at most once, in the given order when `patternsInOrder`. The
// stream may end inside a pass or a pattern (that pattern is not counted as
// shown).
inline StreamCheck checkPlayerStream(const PacketList& packets, const std::vector<PacketList>& bitmaps,
                                     const std::vector<PacketList>& patterns = {}, bool patternsInOrder = true) {
    StreamCheck check;
    std::vector<bool> shown(patterns.size(), false);
    // Bitmap of the pass under way; kNoPass between passes. (A sentinel rather
    // than std::optional: g++ 12 reports a false maybe-uninitialized read of an
    // optional index here when optimising.)
    constexpr std::size_t kNoPass = static_cast<std::size_t>(-1);
    std::size_t current = kNoPass;
    std::size_t nextRow = 0;
    std::size_t at = 0;
    const auto fail = [&](std::string why) {
        check.ok = false;
        check.problem = "packet " + std::to_string(at + 1) + " of " + std::to_string(packets.size()) + ": " + why;
        return check;
    };
    const auto patternAt = [&](std::size_t p) {
        const PacketList& pattern = patterns[p];
        const std::size_t available = std::min(pattern.size(), packets.size() - at);
        return std::equal(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(available),
                          packets.begin() + static_cast<std::ptrdiff_t>(at));
    };
    while (at < packets.size()) {
        bool tookPattern = false;
        for (std::size_t p = 0; p < patterns.size() && !tookPattern; ++p) {
            if (shown[p]) continue;
            if (patternsInOrder && p > 0 && !shown[p - 1]) break;
            if (!patternAt(p)) continue;
            shown[p] = true;
            tookPattern = true;
            if (packets.size() - at < patterns[p].size()) {
                check.patternUnderWay = true;
                at = packets.size();
                break;
            }
            check.patterns.push_back(p);
            at += patterns[p].size();
        }
        if (tookPattern) continue;
        if (current == kNoPass) {
            for (std::size_t b = 0; b < bitmaps.size() && current == kNoPass; ++b) {
                if (!bitmaps[b].empty() && packets[at] == bitmaps[b][0]) current = b;
            }
            if (current == kNoPass) return fail("neither the top row of a pass nor the next user pattern");
            check.passes.push_back(current);
            nextRow = 0;
        }
        if (packets[at] != bitmaps[current][nextRow]) {
            return fail("expected row " + std::to_string(nextRow) + " of bitmap " + std::to_string(current) +
                        " (a row lost, repeated or out of order)");
        }
        ++check.bitmapRows;
        ++at;
        if (++nextRow == bitmaps[current].size()) current = kNoPass;
    }
    check.lastPassWhole = current == kNoPass;
    return check;
}

inline PacketList packetsOf(const std::vector<display_sim::ReceivedPacket>& received,
                            const std::function<bool(const common::rowData&)>& keep = {}) {
    PacketList packets;
    for (const auto& packet : received) {
        if (!keep || keep(packet.row)) packets.push_back(packet.bytes);
    }
    return packets;
}

inline bool isPlayerRow(const common::rowData& row) {
    return row.magic == common::kRowMagic && row.command == common::kPlayerCommand && row.argument == common::kPlayerArgument;
}
inline bool isBridgeRow(const common::rowData& row) {
    return row.magic == common::kRowMagic && row.command == common::kBridgeCommand && row.argument == common::kBridgeArgument;
}

// ---- MIDI input ------------------------------------------------------------------------------

using test_support::MidiFifoWriter;

// The last `count` characters of a program's output, for failure messages.
inline std::string tail(const std::string& text, std::size_t count = 3000) {
    return text.size() <= count ? text : text.substr(text.size() - count);
}

// ---- the fixture --------------------------------------------------------------------------

// Members are destroyed in reverse order: programs first, then the simulator,
// then the state directory.
class Drill : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_FALSE(test_support::kBitmapPlayerPath.empty()) << "bitmap_player is not part of this build";
        ASSERT_TRUE(dir.writeFile("config.txt", player_e2e::configText(player_e2e::distinctMicros())));
        // Writing to a FIFO whose reader has gone must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // The simulated device on `port`.
    void startSimulator(std::string_view port, display_sim::SimulatorOptions options = {}) {
        simPortName = std::string(port);
        options.stateDir = dir.path();
        options.portName = std::string(port);
        // Gives a program's open the moment it needs to make a fresh terminal
        // raw before the first ACK could be echoed back.
        if (options.ackDelay.count() == 0) options.ackDelay = std::chrono::milliseconds(3);
        options.slavePermissions = 0666;
        options.keepAllPackets = true;  // drills read the whole run back
        options.onPacket = [this](const display_sim::ReceivedPacket& packet) {
            if (onPacket) onPacket(packet);
        };
        std::string error;
        sim = display_sim::DisplaySimulator::start(std::move(options), &error);
        ASSERT_TRUE(sim) << error;
        makeRaw();
    }

    // A fresh terminal echoes until a host makes it raw; doing that once up
    // front keeps an echoed ACK from ever reaching the device as garbage.
    void makeRaw() {
        std::string error;
        ASSERT_TRUE(test_support::HostPort::open(sim->slavePath(), &error)) << error;
    }

    void writeBitmap(const bmptest::BmpSpec& shape, std::string_view name = "picture.bmp") {
        bmptest::writeBmpFile(dir.file(name), shape);
    }

    // The image player on `port`; `patternArguments` (sixteen numbers) make
    // it send the manual pattern instead of playing picture.bmp.
    void startPlayer(std::string_view port = kPlayerPort, const std::vector<std::string>& patternArguments = {}) {
        std::vector<std::string> argv{std::string(test_support::kBitmapPlayerPath),
                                      "-c" + dir.file("config.txt").string(), "-b" + dir.file("picture.bmp").string(),
                                      "-p" + std::string(port)};
        argv.insert(argv.end(), patternArguments.begin(), patternArguments.end());
        player = spawn(argv);
    }

    std::unique_ptr<test_support::ChildProcess> spawn(const std::vector<std::string>& argv,
                                                      const test_support::SpawnOptions& options = {}) {
        std::string error;
        auto child = test_support::ChildProcess::spawn(argv, dir.env(), options, &error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    // The MIDI bridge reading midi0 (a FIFO), with `midi` connected to it.
    void startBridge() {
        ASSERT_FALSE(test_support::kMidiBridgePath.empty()) << "midi_bridge is not part of this build";
        ASSERT_EQ(::mkfifo(dir.file("midi0").c_str(), 0666), 0);
        bridge = spawn({std::string(test_support::kMidiBridgePath)});
        ASSERT_TRUE(bridge);
        ASSERT_TRUE(midi.connect(dir.file("midi0"))) << bridge->stdoutText() << bridge->stderrText();
    }

    // True once the player has opened the port `opens` times in all and is
    // reading for an ACK in that last session.
    [[nodiscard]] bool playerWaitsForAckInSession(std::size_t opens) const {
        const std::string out = player->stdoutText();
        if (player_e2e::countOf(out, "Open Thing\n") != opens) return false;
        return out.find("Waiting for ACK\n", out.rfind("Open Thing\n")) != std::string::npos;
    }

    // Pulls the plug: the port's entry becomes a dangling link first (so
    // nobody falls through to another device), then the terminal goes away
    // and a program holding it sees a hang-up.
    void unplug() {
        const std::filesystem::path link = dir.file(simPortName);
        const std::filesystem::path temporary = dir.file(simPortName + ".unplugged");
        std::filesystem::create_symlink(dir.file("adapter-unplugged"), temporary);
        std::filesystem::rename(temporary, link);
        ASSERT_TRUE(sim->unplug());
    }

    void replug() {
        std::string error;
        ASSERT_TRUE(sim->replug(&error)) << error;
        makeRaw();
    }

    // Holds the image player between rows: the mode turns 5 and the player
    // has printed its waiting line after its last session closed. Then the
    // rows it reports sent are all it will send until the mode returns to 0.
    [[nodiscard]] bool quiesce() {
        if (!dir.writeFile("mode.txt", "5\n")) return false;
        const bool held = test_support::waitUntil([&] {
            const std::string out = player->stdoutText();
            const auto closed = out.rfind("Close Thing\n");
            return closed != std::string::npos &&
                   out.find("Waiting for Mode 0, current mode: 5\n", closed) != std::string::npos;
        });
        // The device may still be reading the last packet the player wrote.
        return held && test_support::waitUntil([&] {
            return packetsOf(sim->packets(), isPlayerRow).size() >= rowsReportedSent(*player);
        });
    }

    [[nodiscard]] std::size_t rowsReportedSent(const test_support::ChildProcess& program) const {
        return player_e2e::countOf(program.stdoutText(), "ACK Received: Writing 56 bytes.\n");
    }

    [[nodiscard]] std::size_t countInPlayerOutput(std::string_view needle) const {
        return player_e2e::countOf(player->stdoutText(), needle);
    }

    test_support::TempStateDir dir;
    std::string simPortName;
    // Set before startSimulator() and left alone afterwards: it runs on the
    // simulator's thread for every packet (keep it short).
    std::function<void(const display_sim::ReceivedPacket&)> onPacket;
    std::unique_ptr<display_sim::DisplaySimulator> sim;
    std::unique_ptr<test_support::ChildProcess> player;
    std::unique_ptr<test_support::ChildProcess> bridge;
    MidiFifoWriter midi;
};

// "Waiting for ACK" lines of every complete session (from "Open Thing" to
// "Close Thing") in a program's output, in order.
inline std::vector<std::size_t> ackWaitsPerSession(const std::string& out) {
    std::vector<std::size_t> waits;
    for (auto open = out.find("Open Thing\n"); open != std::string::npos; open = out.find("Open Thing\n", open + 1)) {
        const auto close = out.find("Close Thing\n", open);
        if (close == std::string::npos) break;
        waits.push_back(player_e2e::countOf(out.substr(open, close - open), "Waiting for ACK\n"));
    }
    return waits;
}

}  // namespace drills
