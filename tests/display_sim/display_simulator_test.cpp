/*
 * Drives DisplaySimulator inside the test process, over a real pseudo-terminal, with HostPort
 * playing the program at the other end. The usual path is to start the simulator in a temporary
 * directory, open the COM3 link, read the ACK that permits a packet, write packets, and then look
 * at the recorded packets and counters. The simulator works concurrently with the test, so its
 * state is mostly polled with waitUntil or waitForPackets. Tests that open the port again first
 * wait until the device has noticed the close, or the two opens could not be told apart reliably.
 */
#include "display_sim/display_simulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/display_sim/packet_bytes.h"
#include "display_sim/packet_log.h"
#include "tests/support/host_port.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace display_sim {
namespace {

using namespace std::chrono_literals;
using test_support::HostPort;
using test_support::HostRead;
using test_support::TempStateDir;
using test_support::waitUntil;
using Bytes = std::vector<std::uint8_t>;

// An observation window for "nothing arrives": long enough for a device that
// would answer to have answered, short enough to keep the suite quick.
constexpr auto kQuietWindow = 150ms;

using sim_test::packetBytes;

class DisplaySimulatorTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to build its
    // paths on an empty directory.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    // The state directory is set here whatever the caller passed, so that links land in this
    // test's own directory. Null can come back after the reported failure, hence the ASSERT_NE in
    // the tests.
    std::unique_ptr<DisplaySimulator> start(SimulatorOptions options = {}) {
        options.stateDir = dir_.path();
        std::string error;
        auto simulator = DisplaySimulator::start(std::move(options), &error);
        EXPECT_NE(simulator, nullptr) << error;
        return simulator;
    }

    // Opens the published port like a host and waits until the device has
    // seen the open.
    std::optional<HostPort> openHost(const DisplaySimulator& simulator, std::size_t opensBefore) {
        // opensBefore is the number of opens already counted: 0 for the first host, 1 for the
        // second. The strict comparison makes the wait end only when this open has been seen, not
        // an earlier one.
        std::string error;
        auto host = HostPort::open(dir_.file("COM3"), &error);
        EXPECT_TRUE(host.has_value()) << error;
        EXPECT_TRUE(waitUntil([&] { return simulator.openCount() > opensBefore; }));
        return host;
    }

    static Bytes read(HostPort& host, std::size_t count) {
        Bytes bytes;
        EXPECT_EQ(host.readExactly(count, bytes), HostRead::data);
        return bytes;
    }

    // Returning before the device has noticed the close would leave the next open, and any count
    // of packets cut short, to chance timing.
    static void closeAndWait(HostPort& host, const DisplaySimulator& simulator) {
        host.close();
        EXPECT_TRUE(waitUntil([&] { return !simulator.hostHoldsPort(); }));
    }

    TempStateDir dir_;
};

TEST_F(DisplaySimulatorTest, PublishesTheSlaveUnderThePortNameAndRemovesItAtTheEnd) {
    std::filesystem::path slave;
    {
        // The inner scope destroys the simulator before the last check, which therefore sees what
        // the destructor left behind. The slave path is copied to a variable outside for the same
        // reason of lifetime.
        auto simulator = start();
        ASSERT_NE(simulator, nullptr);
        slave = simulator->slavePath();
        EXPECT_TRUE(slave.string().starts_with("/dev/pts/"));
        EXPECT_EQ(simulator->linkPath(), dir_.file("COM3"));
        EXPECT_EQ(std::filesystem::read_symlink(dir_.file("COM3")), slave);
        EXPECT_FALSE(simulator->hostHoldsPort());
        EXPECT_EQ(simulator->openCount(), 0U);
    }
    EXPECT_FALSE(dir_.exists("COM3"));
}

TEST_F(DisplaySimulatorTest, ReplacesAStaleLinkButNotAFile) {
    // A link whose target does not exist plays the part of one left over from an earlier run, and
    // start may replace it.
    std::filesystem::create_symlink("/dev/pts/nonexistent", dir_.file("COM3"));
    {
        auto simulator = start();
        ASSERT_NE(simulator, nullptr);
        EXPECT_EQ(std::filesystem::read_symlink(dir_.file("COM3")), simulator->slavePath());
    }
    ASSERT_TRUE(dir_.writeFile("COM4", "not a link"));
    SimulatorOptions options;
    options.stateDir = dir_.path();
    options.portName = "COM4";
    std::string error;
    // Called directly because the start helper would report the expected null as a failure. The
    // file must also keep its content, which the last line checks.
    EXPECT_EQ(DisplaySimulator::start(options, &error), nullptr);
    EXPECT_NE(error.find("COM4"), std::string::npos) << error;
    EXPECT_EQ(dir_.readFile("COM4"), "not a link");
}

TEST_F(DisplaySimulatorTest, LeavesTheSlaveCookedAndCanOpenItToEveryone) {
    SimulatorOptions options;
    options.slavePermissions = 0666;
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(simulator->slavePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666U);
    // Opened without making it raw: the kernel's defaults are in force.
    const int fd = ::open(simulator->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios settings{};
    ASSERT_EQ(::tcgetattr(fd, &settings), 0);
    // Canonical mode and echo both being on shows that the simulator left the line settings alone;
    // making the line raw is up to the host.
    EXPECT_NE(settings.c_lflag & ICANON, 0U);
    EXPECT_NE(settings.c_lflag & ECHO, 0U);
    ::close(fd);
}

TEST_F(DisplaySimulatorTest, AHostThatLeavesTheLineCookedEchoesItsAckAsGarbage) {
    auto simulator = start();
    ASSERT_NE(simulator, nullptr);
    const int fd = ::open(dir_.file("COM3").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The ACK comes back as "^F" (echo with control characters shown).
    EXPECT_TRUE(waitUntil([&] { return simulator->faults() == FaultCounts{1, 0, 2}; }));
    EXPECT_EQ(simulator->acksSent(), 1U);
    ::close(fd);
}

TEST_F(DisplaySimulatorTest, AcksEachOpenAndEachPacketAndRecordsThePackets) {
    auto simulator = start();
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_TRUE(simulator->hostHoldsPort());
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});

    const Bytes first = packetBytes(100);
    const Bytes second = packetBytes(200, 2, 0);
    ASSERT_TRUE(host->write(first));
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(host->write(second));
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(simulator->waitForPackets(2));

    const auto packets = simulator->packets();
    ASSERT_EQ(packets.size(), 2U);
    EXPECT_EQ(packets[0].number, 1U);
    EXPECT_EQ(Bytes(packets[0].bytes.begin(), packets[0].bytes.end()), first);
    EXPECT_EQ(packets[1].number, 2U);
    EXPECT_EQ(packets[1].row.command, 2);
    EXPECT_EQ(packets[1].row.argument, 0);
    // The on-times count up from 200, so the last of the 24 is 200 + 23 = 223.
    EXPECT_EQ(packets[1].row.onTimes[23], 223);
    for (const auto& packet : packets) {
        EXPECT_NE(packet.ackSentAt, std::chrono::steady_clock::time_point{});
        // ackSentAt belongs to the ACK that went out before the packet and allowed it, not to the
        // one that answers it, so it cannot be later than the arrival.
        EXPECT_LE(packet.ackSentAt, packet.arrivedAt);
    }
    EXPECT_EQ(simulator->faults(), FaultCounts{});
    // Counted just after the write, so possibly a moment after the host has it.
    EXPECT_TRUE(waitUntil([&] { return simulator->acksSent() == 3; }));

    closeAndWait(*host, *simulator);
    EXPECT_EQ(simulator->openCount(), 1U);
}

TEST_F(DisplaySimulatorTest, KeepsAtMostOneAckOutstandingAcrossCloses) {
    auto simulator = start();
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    // The ACK must already be on the line when the host closes, otherwise the test would not cover
    // an unread one.
    ASSERT_TRUE(waitUntil([&] { return simulator->acksSent() == 1; }));
    closeAndWait(*host, *simulator);  // the ACK is left unread

    host = openHost(*simulator, 1);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->readFor(kQuietWindow), Bytes{common::kAck});  // the waiting ACK, and no second one
    EXPECT_EQ(simulator->acksSent(), 1U);
}

TEST_F(DisplaySimulatorTest, RepeatsAnAckThatAHostReadAndLeftUnanswered) {
    SimulatorOptions options;
    // Here the first host consumes the ACK and closes without sending a packet, so nothing is left
    // waiting on the line. The repeat interval is what gets the second host an ACK of its own.
    options.ackRepeat = 50ms;
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    closeAndWait(*host, *simulator);
    host = openHost(*simulator, 1);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(host->write(packetBytes(1)));
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    EXPECT_EQ(simulator->packetCount(), 1U);
}

TEST_F(DisplaySimulatorTest, CountsGarbageBadMagicAndPacketsCutShort) {
    std::vector<std::string> faultLines;
    // The callback runs while the test goes on, so the lines are guarded by a mutex. Both are
    // declared before the simulator and so are destroyed after it, which keeps the captured
    // references valid for as long as it can call back.
    std::mutex linesMutex;
    SimulatorOptions options;
    options.onFault = [&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        faultLines.emplace_back(line);
    };
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});

    // Three bytes of garbage directly in front of a good packet, in one write: the device has to
    // skip them and still find the packet's start.
    Bytes garbled = {'x', 'y', 'z'};
    const Bytes good = packetBytes(5);
    garbled.insert(garbled.end(), good.begin(), good.end());
    ASSERT_TRUE(host->write(garbled));
    ASSERT_TRUE(simulator->waitForPackets(1));
    const common::RowPacketBytes received = simulator->packets().at(0).bytes;
    EXPECT_EQ(Bytes(received.begin(), received.end()), good);
    EXPECT_EQ(simulator->faults(), (FaultCounts{1, 0, 3}));
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});

    // Twenty bytes are only the beginning of a packet, as the 24 on-times alone take 48. With no
    // more to come, the device can count the packet as cut short only when the port closes.
    ASSERT_TRUE(host->write(std::span(good.data(), 20)));
    ASSERT_TRUE(waitUntil([&] { return simulator->faults() == FaultCounts{1, 0, 3}; }));
    closeAndWait(*host, *simulator);
    EXPECT_TRUE(waitUntil([&] { return simulator->faults() == FaultCounts{1, 1, 3}; }));
    EXPECT_EQ(simulator->packetCount(), 1U);
    std::lock_guard lock(linesMutex);
    // Faults are reported per run and not per byte: the three stray bytes give a single line.
    EXPECT_EQ(faultLines, (std::vector<std::string>{"bad magic; 3 stray byte(s) skipped",
                                                    "packet cut short by the host closing the port"}));
}

TEST_F(DisplaySimulatorTest, SendsNoiseBeforeEveryAck) {
    SimulatorOptions options;
    options.noise = {0x15, 0xFF};
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 3), (Bytes{0x15, 0xFF, common::kAck}));
    ASSERT_TRUE(host->write(packetBytes(1)));
    EXPECT_EQ(read(*host, 3), (Bytes{0x15, 0xFF, common::kAck}));

    // The ACK for the first packet has been read by now, so the new noise first shows in front of
    // the ACK for the second.
    simulator->setNoise({0x0A});  // changed at run time
    ASSERT_TRUE(host->write(packetBytes(2)));
    EXPECT_EQ(read(*host, 2), (Bytes{0x0A, common::kAck}));
}

TEST_F(DisplaySimulatorTest, SilentSendsNothingUntilSwitchedBack) {
    SimulatorOptions options;
    options.ackMode = AckMode::silent;
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->readFor(kQuietWindow).empty());
    simulator->setAckMode(AckMode::handshake);
    // The host has held the port since before the switch, so the ACK for its open is still owed
    // and comes without a new open.
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});

    simulator->setAckMode(AckMode::silent);  // mid-run: the device stops answering packets
    ASSERT_TRUE(host->write(packetBytes(1)));
    ASSERT_TRUE(simulator->waitForPackets(1));
    EXPECT_TRUE(host->readFor(kQuietWindow).empty());
    // The one ACK is from the handshake period; the packet received in silent mode added none.
    EXPECT_EQ(simulator->acksSent(), 1U);
}

TEST_F(DisplaySimulatorTest, PeriodicSendsAcksWhileTheHostHoldsThePortOnly) {
    SimulatorOptions options;
    options.ackMode = AckMode::periodic;
    options.ackEvery = 10ms;
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 4), (Bytes{common::kAck, common::kAck, common::kAck, common::kAck}));  // without a packet in between
    closeAndWait(*host, *simulator);
    const std::size_t sent = simulator->acksSent();
    // The count is taken after the device has seen the close, and the wait is expected to time
    // out. At one ACK every 10 ms, a device that went on sending would be caught well inside the
    // 150 ms window.
    EXPECT_FALSE(waitUntil([&] { return simulator->acksSent() > sent; }, kQuietWindow));
}

TEST_F(DisplaySimulatorTest, AnswersTheOpenAfterTheLastPacketWithThePerformanceRecordInPieces) {
    SimulatorOptions options;
    PerformanceReply reply;
    // Each byte of this number differs, so the expected bytes also prove the order: low byte
    // first, 04 03 02 01. The record is 8 bytes long, and pieces of 3 and 5 split it inside this
    // first field.
    reply.record.num_loops = 0x01020304;
    reply.record.fifty_micros = 200;
    reply.record.reserved = {0xAB, 0xCD};
    reply.pieces = {3, 5};
    reply.pieceGap = 20ms;
    // After the second packet the device withholds its ACK and keeps the record for the next open.
    reply.afterPackets = 2;
    options.performance = reply;
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);

    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(host->write(packetBytes(1)));
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(host->write(packetBytes(2)));
    ASSERT_TRUE(simulator->waitForPackets(2));
    EXPECT_TRUE(host->readFor(kQuietWindow).empty());  // no ACK after the last packet
    EXPECT_FALSE(simulator->performanceSent());
    closeAndWait(*host, *simulator);

    host = openHost(*simulator, 1);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 3), (Bytes{0x04, 0x03, 0x02}));
    // The rest of the record: the high byte of num_loops, then 200 as two bytes with the low one
    // first, then the two reserved bytes.
    EXPECT_EQ(read(*host, 5), (Bytes{0x01, 200, 0, 0xAB, 0xCD}));
    EXPECT_TRUE(simulator->performanceSent());
    EXPECT_TRUE(host->readFor(kQuietWindow).empty());  // nothing else during that open
    closeAndWait(*host, *simulator);

    host = openHost(*simulator, 2);  // then the device is back to its handshake
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
}

TEST_F(DisplaySimulatorTest, UnplugHangsUpTheHostAndReplugPublishesANewTerminal) {
    auto simulator = start();
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    // Ten bytes leave a packet unfinished, so that unplugging has something to cut short. The
    // temporary vector lives to the end of the full expression, so the span stays valid during the
    // write.
    ASSERT_TRUE(host->write(std::span(packetBytes(1).data(), 10)));
    const std::filesystem::path oldSlave = simulator->slavePath();

    ASSERT_TRUE(simulator->unplug());
    // A second unplug changes nothing and says so by returning false; replug does the same below.
    EXPECT_FALSE(simulator->unplug());
    Bytes bytes;
    EXPECT_EQ(host->readExactly(1, bytes), HostRead::hangUp);
    // A link to nothing: hosts wait for it, never fall through to /dev/ttyS2.
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(dir_.file("COM3"))));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("COM3")));
    EXPECT_TRUE(simulator->slavePath().empty());
    EXPECT_FALSE(simulator->hostHoldsPort());
    EXPECT_EQ(simulator->faults().cutShort, 1U);  // the half-sent packet

    ASSERT_TRUE(simulator->replug());
    EXPECT_FALSE(simulator->replug());
    EXPECT_NE(simulator->slavePath(), oldSlave);  // the old one is still held by the host
    EXPECT_EQ(std::filesystem::read_symlink(dir_.file("COM3")), simulator->slavePath());
    // The open count carries on across the replug, so the new host waits for it to pass 1.
    auto newHost = openHost(*simulator, 1);
    ASSERT_TRUE(newHost);
    EXPECT_EQ(read(*newHost, 1), Bytes{common::kAck});
    ASSERT_TRUE(newHost->write(packetBytes(3)));
    EXPECT_TRUE(simulator->waitForPackets(1));
}

TEST_F(DisplaySimulatorTest, APacedLineHoldsEachAckForThePacketAndTheAck) {
    SimulatorOptions options;
    options.lineBaud = 9600;  // 57 bytes take about 59 ms
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(host->write(packetBytes(1)));
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(host->write(packetBytes(2)));
    // The packet has to be complete before the host closes, or it would count as cut short and
    // never be recorded.
    ASSERT_TRUE(simulator->waitForPackets(2));
    // A host that closes right after its packet and opens again (as the image
    // player does for every row) gets no ACK before the line has carried it.
    host.reset();
    ASSERT_TRUE(waitUntil([&] { return !simulator->hostHoldsPort(); }));
    host = openHost(*simulator, 1);
    ASSERT_TRUE(host);
    EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
    ASSERT_TRUE(host->write(packetBytes(3)));
    ASSERT_TRUE(simulator->waitForPackets(3));
    const auto packets = simulator->packets();
    // Ten bits on the line per byte, with start and stop bit: 57 * 10 * 1,000,000 / 9600 = 59,375
    // microseconds. The product is 570,000,000, which still fits a 32-bit int.
    const auto lineTimeOfPacketAndAck = std::chrono::microseconds(57 * 10 * 1'000'000 / 9600);
    // Each ACK left no earlier than the line allows after the packet before it.
    EXPECT_GE(packets[1].ackSentAt - packets[0].arrivedAt, lineTimeOfPacketAndAck);
    // This ACK went out after the host had closed and opened again, so the check proves that a new
    // open does not cut the line time short.
    EXPECT_GE(packets[2].ackSentAt - packets[1].arrivedAt, lineTimeOfPacketAndAck);
}

// A show of hours must not grow the simulator: without keepAllPackets only
// the most recent packets stay readable, while the count goes on.
TEST_F(DisplaySimulatorTest, KeepsTheRecentPacketsOnlyUnlessAskedForAll) {
    constexpr std::size_t kBatch = 64;  // the window is a whole number of batches
    // Two batches more than the window, so without keepAllPackets the first 128 packets must have
    // dropped out and the oldest one kept is number 129.
    const std::size_t total = PacketLog::kDefaultWindow + 2 * kBatch;
    for (const bool keepAll : {false, true}) {
        SimulatorOptions options;
        // With no ACKs sent, the host can write whole batches without reading anything back.
        options.ackMode = AckMode::silent;
        options.keepAllPackets = keepAll;
        auto simulator = start(options);
        ASSERT_NE(simulator, nullptr);
        auto host = openHost(*simulator, 0);
        ASSERT_TRUE(host);
        for (std::size_t sent = 0; sent < total; sent += kBatch) {
            Bytes batch;
            for (std::size_t i = 0; i < kBatch; ++i) {
                // The first on-time is the packet's index from 0, so packet number n carries n - 1
                // there. That lets the check on the last packet tie its content to its number.
                const Bytes packet = packetBytes(static_cast<std::uint16_t>(sent + i));
                batch.insert(batch.end(), packet.begin(), packet.end());
            }
            ASSERT_TRUE(host->write(batch));
            // Waiting after each batch keeps at most 64 packets on their way through the terminal.
            ASSERT_TRUE(simulator->waitForPackets(sent + kBatch));
        }
        const auto packets = simulator->packets();
        EXPECT_EQ(simulator->packetCount(), total);
        ASSERT_EQ(packets.size(), keepAll ? total : PacketLog::kDefaultWindow) << "keepAll " << keepAll;
        EXPECT_EQ(packets.front().number, keepAll ? 1 : total - PacketLog::kDefaultWindow + 1);
        EXPECT_EQ(packets.back().number, total);
        EXPECT_EQ(packets.back().row.onTimes[0], total - 1);
        EXPECT_EQ(simulator->faults(), FaultCounts{});
        // The host is closed and the close noticed before the next round starts a simulator on the
        // same link name.
        host.reset();
        ASSERT_TRUE(waitUntil([&] { return !simulator->hostHoldsPort(); }));
    }
}

TEST_F(DisplaySimulatorTest, HandsEveryPacketToTheObserver) {
    std::mutex seenMutex;
    std::vector<std::size_t> seen;
    SimulatorOptions options;
    options.onPacket = [&](const ReceivedPacket& packet) {
        std::lock_guard lock(seenMutex);
        seen.push_back(packet.number);
    };
    auto simulator = start(options);
    ASSERT_NE(simulator, nullptr);
    auto host = openHost(*simulator, 0);
    ASSERT_TRUE(host);
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read(*host, 1), Bytes{common::kAck});
        ASSERT_TRUE(host->write(packetBytes(i)));
    }
    ASSERT_TRUE(simulator->waitForPackets(3));
    // The packet count may reach 3 before the observer has been called for the third packet, so
    // its list is polled. The lock is taken anew for each look, which lets the callback in
    // between.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(seenMutex);
        return seen == std::vector<std::size_t>{1, 2, 3};
    }));
}

}  // namespace
}  // namespace display_sim
