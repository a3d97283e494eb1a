// The row queue and the serial link against the display simulator, in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/console_output.h"
#include "player/display_link.h"
#include "tests/support/temp_state_dir.h"
#include "display_sim/display_simulator.h"

namespace player {
namespace {

using namespace std::chrono_literals;

// Gives each test its own directory through TESSALINE_DIR and an empty row queue. The queue
// outlives a single test, so it is cleared before and after, and rows left behind by a failed test
// can't be sent by the next one.
class DisplayLink : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(::setenv("TESSALINE_DIR", dir.path().c_str(), 1), 0);
        rows.clear();
    }
    void TearDown() override {
        rows.clear();
        ::unsetenv("TESSALINE_DIR");
    }

    void startSimulator(display_sim::SimulatorOptions options = {}) {
        // These three settings replace whatever the caller passed, so a test chooses only things
        // like the ACK mode, the noise or the performance reply.
        options.stateDir = dir.path();
        options.portName = "SIMPORT";
        options.keepAllPackets = true;  // the tests read the packets back by position
        std::string error;
        sim = display_sim::DisplaySimulator::start(std::move(options), &error);
        ASSERT_TRUE(sim) << error;
    }

    // Marks the two outer columns with different values, so that a shifted or reversed row is
    // noticed: playerRow(20) has 20 in column 0 and 21 in column 23.
    static common::rowData playerRow(std::uint16_t first) {
        common::rowData row;
        row.command = common::kPlayerCommand;
        row.argument = common::kPlayerArgument;
        row.onTimes[0] = first;
        row.onTimes[23] = static_cast<std::uint16_t>(first + 1);
        return row;
    }

    test_support::TempStateDir dir;
    // Declared after dir and therefore destroyed before it, while the directory still exists.
    std::unique_ptr<display_sim::DisplaySimulator> sim;
};

TEST_F(DisplayLink, AddRowStampsTheMagicOnAQueuedCopy) {
    common::rowData row = playerRow(7);
    row.magic = {'a', 'b', 'c', 'd'};
    addRow(row);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows.front().magic, common::kRowMagic);
    EXPECT_EQ(rows.front().onTimes, row.onTimes);
    // The caller's row keeps its own four letters, so the stamping was done on the copy.
    EXPECT_EQ(row.magic, (std::array<char, 4>{'a', 'b', 'c', 'd'}));
}

TEST_F(DisplayLink, EmptyQueueOnlyOpensAndCloses) {
    display_sim::SimulatorOptions options;
    // A silent device would hold up any row, so returning at all shows that an empty queue waits
    // for no ACK.
    options.ackMode = display_sim::AckMode::silent;
    startSimulator(options);
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(sendData("SIMPORT"), 0);
    EXPECT_EQ(capturedOutput.text(), "Open Thing\nClose Thing\n");
}

TEST_F(DisplayLink, OtherBytesBeforeTheAckEachCostOneWait) {
    display_sim::SimulatorOptions options;
    // Neither byte is the ACK, so three waits are expected: one ended by 0x15, one by 0x41 and one
    // by the ACK itself.
    options.noise = {0x15, 0x41};
    startSimulator(options);
    common::rowData row = playerRow(20);
    row.magic = {'X', 'X', 'X', 'X'};
    addRow(row);

    platform::OutputCapture capturedOutput;
    EXPECT_EQ(sendData("SIMPORT"), 0);
    EXPECT_EQ(capturedOutput.text(),
              "Open Thing\nWaiting for ACK\nWaiting for ACK\nWaiting for ACK\n"
              "ACK Received: Writing 56 bytes.\nClose Thing\n");
    EXPECT_TRUE(rows.empty());
    // sendData may return before the simulator has taken in the last bytes, so the packet is
    // awaited before it is read.
    ASSERT_TRUE(sim->waitForPackets(1));
    // Four magic bytes, then command, argument and 24 on-times as 16-bit numbers with the low byte
    // first: 4 + 2 + 2 + 48 = 56 bytes. The pair 0x20 0x03 is 800, column 0 starts at offset 8 and
    // column 23 at 8 + 2 * 23 = 54. The X letters set above are gone.
    const common::RowPacketBytes expected{'K', 'Z', 'R', 'W', 0x01, 0x00, 0x20, 0x03, 20, 0, 0, 0, 0, 0, 0, 0,
                                  0,   0,   0,   0,   0,    0,    0,    0,    0,  0, 0, 0, 0, 0, 0, 0,
                                  0,   0,   0,   0,   0,    0,    0,    0,    0,  0, 0, 0, 0, 0, 0, 0,
                                  0,   0,   0,   0,   0,    0,    21,   0};
    EXPECT_EQ(sim->packets().at(0).bytes, expected);
}

TEST_F(DisplayLink, SendDataDrainsEveryQueuedRowInOrder) {
    startSimulator();
    for (std::uint16_t i = 1; i <= 3; ++i) addRow(playerRow(i));
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(sendData("SIMPORT"), 0);
    const std::string out = capturedOutput.text();
    EXPECT_TRUE(out.starts_with("Open Thing\n")) << out;
    EXPECT_TRUE(out.ends_with("ACK Received: Writing 56 bytes.\nClose Thing\n")) << out;
    ASSERT_TRUE(sim->waitForPackets(3));
    const auto packets = sim->packets();
    for (std::size_t i = 0; i < 3; ++i) {
        common::rowData expected = playerRow(static_cast<std::uint16_t>(i + 1));
        // playerRow doesn't set the magic; addRow does that on the way into the queue.
        expected.magic = common::kRowMagic;
        EXPECT_EQ(packets[i].row, expected);
    }
}

TEST_F(DisplayLink, PerformanceRecordInTwoPiecesIsAssembledInOrder) {
    display_sim::SimulatorOptions options;
    display_sim::PerformanceReply reply;
    reply.record.num_loops = 0x01020304;
    reply.record.fifty_micros = 0x0506;
    reply.record.reserved = {0x07, 0x08};
    // The 8-byte record is cut after its third byte, inside num_loops, so a reader that took one
    // short read for the whole record would fail. All eight bytes differ, which makes a wrong
    // order visible.
    reply.pieces = {3, 5};
    reply.pieceGap = 20ms;
    // This test sends no rows, so the reply can't depend on a packet arriving first.
    reply.afterPackets = 0;
    options.performance = reply;
    startSimulator(options);

    common::performanceData record;
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(readPerformanceData("SIMPORT", record), 0);
    EXPECT_EQ(capturedOutput.text(), "");
    EXPECT_EQ(record, reply.record);
}

TEST_F(DisplayLink, PerformanceReadoutNeverRetriesAMissingPort) {
    common::performanceData record;
    record.num_loops = 99;
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(readPerformanceData("COM99", record), -1);
    EXPECT_EQ(capturedOutput.text(), "Couldn't open COM99\n");
    // A failed readout leaves the caller's record as it was.
    EXPECT_EQ(record.num_loops, 99U);
}

}  // namespace
}  // namespace player
