// Fault drills at the device end: the adapter pulled and plugged back, a
// device answering garbage or falling silent, and the port held by another
// program (a real serial tool, and our own bridge).
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>

#include "tests/drills/drill_support.h"

namespace drills {
namespace {

using namespace std::chrono_literals;
using display_sim::AckMode;
using player_e2e::countOf;
using player_e2e::distinctTicks;

constexpr int kHeight = 6;

class DeviceDrill : public Drill {
protected:
    // The device falls silent once packet `silentAfter` has arrived, so that
    // the next row waits for its ACK while the drill acts.
    void silenceAfter(std::size_t packetNumber) {
        onPacket = [this, packetNumber](const display_sim::ReceivedPacket& packet) {
            if (packet.number == packetNumber) sim->setAckMode(AckMode::silent);
        };
    }

    // Holds the player, then checks that every row it reports sent arrived
    // whole, once, in order, as whole passes of `shape` from its top row.
    void expectNothingLost(const bmptest::BmpSpec& shape) {
        ASSERT_TRUE(quiesce()) << tail(player->stdoutText());
        const PacketList packets = packetsOf(sim->packets());
        const StreamCheck check = checkPlayerStream(packets, {passPackets(shape, distinctTicks())});
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(rowsReportedSent(*player), packets.size());
        EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    }
};

TEST_F(DeviceDrill, UnplugWhileARowWaitsForItsAckLosesAndRepeatsNoRow) {
    // The image player must keep the row that waits for its ACK when the
    // adapter is pulled, go back to opening the port ("Couldn't open" and
    // "Trying Hard!" once per episode, no spinning), and send that row first,
    // whole, when the adapter is back. An adapter that is gone while the
    // player waits for mode 0 between rows is waited for the same way.
    const bmptest::BmpSpec shape = countingBitmap(kHeight);
    writeBitmap(shape);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    silenceAfter(8);
    startSimulator(kPlayerPort);
    startPlayer();

    // Episode 1: the ninth row waits for its ACK when the plug is pulled.
    ASSERT_TRUE(test_support::waitUntil([&] { return playerWaitsForAckInSession(9); }));
    unplug();
    ASSERT_TRUE(player->waitForStdoutCount("Trying Hard!\n", 1));
    EXPECT_EQ(sim->packetCount(), 8U);
    sim->setAckMode(AckMode::handshake);
    replug();
    ASSERT_TRUE(sim->waitForPackets(8 + kHeight)) << player->stdoutText();

    // Episode 2: the adapter is gone while the player waits for mode 0.
    ASSERT_TRUE(quiesce());
    const std::size_t before = sim->packetCount();
    unplug();
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(player->waitForStdoutCount("Trying Hard!\n", 2));
    EXPECT_EQ(sim->packetCount(), before);
    replug();
    ASSERT_TRUE(sim->waitForPackets(before + kHeight));

    expectNothingLost(shape);
    EXPECT_EQ(countInPlayerOutput("Couldn't open DRILLPORT\n"), 2U);
    EXPECT_EQ(countInPlayerOutput("Trying Hard!\n"), 2U);
}

TEST_F(DeviceDrill, BridgeStreamsAgainAfterUnplugAndReplug) {
    // The MIDI bridge in live mode must treat the pulled adapter as a port to
    // reopen ("Couldn't open COM3" and "Trying Hard!" once), wait for it
    // without spinning, and stream the current live row again once it is back;
    // no packet is cut.
    startSimulator(kBridgePort);
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    startBridge();
    ASSERT_TRUE(sim->waitForPackets(2)) << bridge->stdoutText();
    ASSERT_TRUE(midi.send(std::array<std::uint8_t, 3>{0x90, 0x3C, 0x64}));  // note 60: column 0 at 100
    ASSERT_TRUE(bridge->waitForStdout("| Note On "));

    unplug();
    ASSERT_TRUE(bridge->waitForStdout("Couldn't open COM3\nTrying Hard!\n"));
    const std::size_t whileAway = sim->packetCount();
    // A note played while the adapter is away is in the first row after it.
    ASSERT_TRUE(midi.send(std::array<std::uint8_t, 3>{0x90, 0x53, 0x2A}));  // note 83: column 23 at 42
    ASSERT_TRUE(bridge->waitForStdout("Pitch     83 | Velocity  42"));
    EXPECT_EQ(sim->packetCount(), whileAway);
    replug();
    ASSERT_TRUE(sim->waitForPackets(whileAway + 3)) << bridge->stdoutText();

    const auto packets = sim->packets();
    const common::rowData& first = packets[whileAway].row;
    EXPECT_EQ(first.onTimes[0], 100);
    EXPECT_EQ(first.onTimes[23], 42);
    for (const auto& packet : packets) EXPECT_TRUE(isBridgeRow(packet.row));
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    EXPECT_EQ(countOf(bridge->stdoutText(), "Trying Hard!\n"), 1U);
}

TEST_F(DeviceDrill, GarbageBeforeEveryAckOnlyDelaysTheRows) {
    // A device that answers with other bytes before its ACK (control
    // characters, line ends, the magic itself) only delays each row: the image
    // player reads on, one "Waiting for ACK" per byte, and every row goes out
    // once, whole, in order.
    const std::vector<std::uint8_t> garbage{0x00, 0xFF, 0x15, 'K', 'Z', 'R', 'W', 0x0A, 0x0D, 0x03, 0x11, 0x13};
    const bmptest::BmpSpec shape = countingBitmap(kHeight);
    writeBitmap(shape);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    display_sim::SimulatorOptions options;
    options.noise = garbage;
    startSimulator(kPlayerPort, options);
    startPlayer();

    ASSERT_TRUE(sim->waitForPackets(2 * kHeight)) << tail(player->stdoutText());
    expectNothingLost(shape);
    const std::vector<std::size_t> waits = ackWaitsPerSession(player->stdoutText());
    ASSERT_EQ(waits.size(), sim->packetCount());
    EXPECT_THAT(waits, ::testing::Each(garbage.size() + 1));
}

TEST_F(DeviceDrill, ASilentDeviceNeverKeepsTheBridgeFromHandingOver) {
    // A device that stays silent holds no program forever: the bridge's read
    // gives up after its time-out, so when the mode leaves live mode the
    // bridge lets the port go and the image player takes it. The player then
    // waits (reading on) until the device speaks, and its rows go out from
    // the top, once each; the bridge sent nothing, as it never had an ACK.
    const bmptest::BmpSpec shape = countingBitmap(kHeight);
    writeBitmap(shape);
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    display_sim::SimulatorOptions options;
    options.ackMode = AckMode::silent;
    startSimulator(kBridgePort, options);
    startBridge();
    ASSERT_TRUE(bridge->waitForStdoutCount("Waiting for ACK\n", 2));  // one read has timed out
    startPlayer(kBridgePort);
    ASSERT_TRUE(player->waitForStdout("Waiting for Mode 0, current mode: 1\n"));

    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(player->waitForStdoutCount("Waiting for ACK\n", 2)) << player->stdoutText();
    EXPECT_EQ(sim->packetCount(), 0U);
    sim->setAckMode(AckMode::handshake);
    ASSERT_TRUE(sim->waitForPackets(2 * kHeight));

    expectNothingLost(shape);
    EXPECT_EQ(countOf(bridge->stdoutText(), "ACK Received"), 0U);
}

// picocom (Debian's package) holding the port: it takes the same exclusive
// lock as our programs. Its standard input is a pipe kept open; closing the
// pipe ends it.
class PortHeldByPicocom : public DeviceDrill {
protected:
    void SetUp() override {
        DeviceDrill::SetUp();
        if (!std::filesystem::exists(kPicocom)) GTEST_SKIP() << kPicocom << " is not installed";
    }

    void holdWithPicocom() {
        test_support::SpawnOptions options;
        options.stdinPipe = true;
        picocom = spawn({kPicocom, "--noreset", "-q", sim->slavePath().string()}, options);
        ASSERT_TRUE(picocom);
        // picocom locks the port before it reads; the device's ACK on its
        // screen shows it holds the port.
        ASSERT_TRUE(picocom->waitForStdout("\x06")) << picocom->stderrText();
    }

    void releasePicocom() {
        picocom->closeStdin();
        ASSERT_TRUE(picocom->waitForExit());
    }

    static constexpr const char* kPicocom = "/usr/bin/picocom";
    std::unique_ptr<test_support::ChildProcess> picocom;
};

TEST_F(PortHeldByPicocom, ThePlayerWaitsAndThenPlaysFromTheTop) {
    // While a serial terminal holds the port, the image player retries its
    // open quietly ("Couldn't open" and "Trying Hard!" once) and sends
    // nothing; when the terminal quits, playback starts at the top row and
    // nothing is lost.
    const bmptest::BmpSpec shape = countingBitmap(kHeight);
    writeBitmap(shape);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    startSimulator(kPlayerPort);
    holdWithPicocom();
    startPlayer();

    ASSERT_TRUE(player->waitForStdout("Open Thing\nCouldn't open DRILLPORT\nTrying Hard!\n"));
    EXPECT_FALSE(player->waitForStdout("Waiting for ACK\n", 300ms));  // observation window
    EXPECT_EQ(sim->packetCount(), 0U);

    releasePicocom();
    ASSERT_TRUE(sim->waitForPackets(2 * kHeight)) << player->stdoutText();
    expectNothingLost(shape);
    EXPECT_EQ(countInPlayerOutput("Trying Hard!\n"), 1U);
}

TEST_F(PortHeldByPicocom, TheBridgeEntersLiveModeOnceItQuits) {
    // Live mode while a serial terminal holds COM3: the bridge waits for the
    // port ("Couldn't open COM3", "Trying Hard!" once) and streams as soon as
    // the terminal lets go.
    display_sim::SimulatorOptions options;
    // picocom has read the device's ACK. The bridge reopens the port after
    // every read that times out (half a second), so the device must repeat an
    // unanswered ACK sooner than that for any host of that kind to go on.
    options.ackRepeat = 200ms;
    startSimulator(kBridgePort, options);
    holdWithPicocom();
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    startBridge();

    ASSERT_TRUE(bridge->waitForStdout("Couldn't open COM3\nTrying Hard!\n"));
    EXPECT_FALSE(bridge->waitForStdout("Waiting for ACK\n", 300ms));  // observation window
    releasePicocom();
    ASSERT_TRUE(sim->waitForPackets(3)) << bridge->stdoutText();
    for (const auto& packet : sim->packets()) EXPECT_TRUE(isBridgeRow(packet.row));
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    EXPECT_EQ(countOf(bridge->stdoutText(), "Trying Hard!\n"), 1U);
}

TEST_F(DeviceDrill, TheManualPatternWaitsWhileTheBridgeHoldsThePort) {
    // Our own bridge holds COM3 in live mode. The manual pattern does not
    // consult the mode file: it retries its open quietly while the bridge
    // streams, and once the mode leaves live mode and the bridge lets go, its
    // fifteen rows go out whole, in order, and the readout ends it with 0.
    const std::array<int, 16> values{4095, 0, 1, 2048, 0, 4095, 7, 7, 0, 0, 1365, 2730, 0, 0, 4095, 4095};
    std::atomic<std::size_t> playerRows{0};
    onPacket = [&](const display_sim::ReceivedPacket& packet) {
        // The device's performance record goes out before the ACK that
        // follows the pattern's last row, so it waits in the port for the
        // readout.
        if (isPlayerRow(packet.row) && ++playerRows == 15) {
            common::performanceData record;
            record.num_loops = 1000;
            record.fifty_micros = 400;
            const common::PerformanceRecordBytes bytes = common::packPerformance(record);
            sim->setNoise({bytes.begin(), bytes.end()});
        }
    };
    startSimulator(kBridgePort);
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    startBridge();
    ASSERT_TRUE(sim->waitForPackets(1)) << bridge->stdoutText();

    std::vector<std::string> manual;
    for (const int value : values) manual.push_back(std::to_string(value));
    startPlayer(kBridgePort, manual);
    ASSERT_TRUE(player->waitForStdout("Open Thing\nCouldn't open COM3\nTrying Hard!\n"));
    const std::size_t streamed = sim->packetCount();
    ASSERT_TRUE(sim->waitForPackets(streamed + 2));  // the bridge goes on meanwhile

    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << player->stderrText();
    EXPECT_TRUE(player->stdoutText().ends_with(
        "pData.num_loops = 1000    pData.fifty_micros = 400   Rate: 2.500000\n\n"));
    EXPECT_EQ(countInPlayerOutput("Trying Hard!\n"), 1U);

    // All bridge rows first, then the whole pattern: the two never interleave.
    const auto packets = sim->packets();
    const auto firstPlayerRow = std::find_if(packets.begin(), packets.end(),
                                             [](const auto& packet) { return isPlayerRow(packet.row); });
    EXPECT_TRUE(std::all_of(packets.begin(), firstPlayerRow, [](const auto& p) { return isBridgeRow(p.row); }));
    PacketList expected;
    for (const OnTimes& row : player_e2e::framedRows(values, distinctTicks(), false)) {
        expected.push_back(player_e2e::playerPacket(row));
    }
    EXPECT_EQ(packetsOf(std::vector(firstPlayerRow, packets.end())), expected);
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
}

}  // namespace
}  // namespace drills
