// The shared open-retry loop and ACK exchange, against a pseudo-terminal that
// plays the display controller ("COM5" in the test's state directory).
#include "common/handshake.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <future>

#include "platform/console_output.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace common {
namespace {

using test_support::PtyPair;
using test_support::ProcessEnv;
using test_support::TempStateDir;
using Bytes = std::vector<std::uint8_t>;

// Each column gets its own value, 0, 5, 10 and so on up to 115 for column 23, so a column that
// lands in the wrong place changes the packet. The tests hand this function itself to
// awaitAckAndSend, and one of them calls it again to build the expected bytes.
rowData bridgeRow() {
    rowData row;
    row.magic = kRowMagic;
    row.command = kBridgeCommand;
    row.argument = kBridgeArgument;
    for (std::size_t c = 0; c < kColumns; ++c) row.onTimes[c] = static_cast<std::uint16_t>(c * 5);
    return row;
}

// Every test starts with a fresh pseudo-terminal whose slave end is reachable as COM5. A failed
// assertion in SetUp keeps the test body from running, so the bodies can rely on the link being
// there.
class HandshakeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ready());
        std::filesystem::create_symlink(pty.slavePath(), dir.file("COM5"));
    }

    TempStateDir dir{ProcessEnv::exported};
    PtyPair pty;
};

TEST_F(HandshakeTest, OpensAtOnceWhenThePortIsFree) {
    platform::OutputCapture capturedOutput;
    auto port = openPortRetrying("COM5", [] { return true; });
    EXPECT_EQ(capturedOutput.text(), "");
    EXPECT_TRUE(port);
}

// The retry loop runs on a second thread while this one holds the port, counts the retries and
// then lets go.
TEST_F(HandshakeTest, ComplainsOnceWhileThePortIsBusyThenTakesItWhenReleased) {
    auto holder = devices::SerialPort::open("COM5");
    ASSERT_TRUE(holder);
    // Atomic because the retry thread increments it while this thread polls it.
    std::atomic<int> attempts{0};

    platform::OutputCapture capturedOutput;
    // The async policy matters: a deferred task would not start before get(), and the wait for
    // five attempts would never be met.
    auto retrying = std::async(std::launch::async, [&] {
        return openPortRetrying("COM5", [&] {
            ++attempts;
            return true;
        });
    });
    // Several failed retries while busy, then the other holder lets go.
    ASSERT_TRUE(test_support::waitUntil([&] { return attempts.load() >= 5; }));
    holder.reset();
    // The bounded wait comes before get(), which would otherwise block for good if the loop never
    // took the released port.
    ASSERT_EQ(retrying.wait_for(test_support::kDefaultWaitLimit), std::future_status::ready);
    auto port = retrying.get();
    EXPECT_EQ(capturedOutput.text(), "Couldn't open COM5\nTrying Hard!\n");
    EXPECT_TRUE(port);
}

TEST_F(HandshakeTest, GivesUpWhenAskedToStopTrying) {
    auto holder = devices::SerialPort::open("COM5");
    ASSERT_TRUE(holder);
    int attempts = 0;

    platform::OutputCapture capturedOutput;
    // The callback answers true for attempts 1 and 2 and false for attempt 3, which ends the loop
    // with an empty port and the counter at exactly 3.
    auto port = openPortRetrying("COM5", [&] { return ++attempts < 3; });
    EXPECT_EQ(capturedOutput.text(), "Couldn't open COM5\nTrying Hard!\n");
    EXPECT_FALSE(port);
    EXPECT_EQ(attempts, 3);
}

TEST_F(HandshakeTest, MissingPortIsRetriedLikeABusyOne) {
    platform::OutputCapture capturedOutput;
    // SetUp links only COM5, so this name leads nowhere. The callback refuses at once, yet the two
    // lines are still expected, so they must come out even when no second try follows.
    auto port = openPortRetrying("COM99", [] { return false; });
    EXPECT_EQ(capturedOutput.text(), "Couldn't open COM99\nTrying Hard!\n");
    EXPECT_FALSE(port);
}

TEST_F(HandshakeTest, NoiseBytesAreNotAckAndAckSendsTheWholePacket) {
    auto port = devices::SerialPort::open("COM5");
    ASSERT_TRUE(port);
    // All three bytes are queued up front, and each call below takes just one: 'x' and 0x15 give
    // notAck, then kAck triggers the send.
    ASSERT_TRUE(pty.send(Bytes{'x', 0x15, kAck}));

    platform::OutputCapture capturedOutput;
    const HandshakeOutcome first = awaitAckAndSend(*port, bridgeRow);
    const HandshakeOutcome second = awaitAckAndSend(*port, bridgeRow);
    const HandshakeOutcome third = awaitAckAndSend(*port, bridgeRow);
    // The waiting line appears once per call, the ACK line only for the third. The 56 bytes are 8
    // of header plus 24 columns of 2 bytes.
    EXPECT_EQ(capturedOutput.text(),
              "Waiting for ACK\nWaiting for ACK\nWaiting for ACK\nACK Received: Writing 56 bytes.\n");
    EXPECT_EQ(first, HandshakeOutcome::notAck);
    EXPECT_EQ(second, HandshakeOutcome::notAck);
    EXPECT_EQ(third, HandshakeOutcome::sent);

    const RowPacketBytes expected = packRow(bridgeRow());
    EXPECT_EQ(pty.receive(kRowPacketSize), Bytes(expected.begin(), expected.end()));
}

TEST_F(HandshakeTest, SilenceIsNotAck) {
    auto port = devices::SerialPort::open("COM5");
    ASSERT_TRUE(port);
    platform::OutputCapture capturedOutput;
    // With nothing sent, the call must come back by itself with the same outcome as a wrong byte,
    // so a caller can simply call again.
    EXPECT_EQ(awaitAckAndSend(*port, bridgeRow), HandshakeOutcome::notAck);
    EXPECT_EQ(capturedOutput.text(), "Waiting for ACK\n");
}

TEST_F(HandshakeTest, HangUpWhileWaitingIsDeviceGone) {
    auto port = devices::SerialPort::open("COM5");
    ASSERT_TRUE(port);
    // Closing the master end hangs up the line, which must be told apart from mere silence.
    pty.closeMaster();
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(awaitAckAndSend(*port, bridgeRow), HandshakeOutcome::deviceGone);
    EXPECT_EQ(capturedOutput.text(), "Waiting for ACK\n");
}

}  // namespace

namespace {

TEST_F(HandshakeTest, AnAckWhoseLineTakesNoBytesIsAStuckLineAfterItsLinePrinted) {
    auto port = devices::SerialPort::open("COM5");
    ASSERT_TRUE(port);
    test_support::SlaveHandle line(pty.slavePath());
    ASSERT_GE(line.fd(), 0);
    // TCOOFF suspends output only, so the ACK can still come in while the reply cannot go out.
    ASSERT_EQ(::tcflow(line.fd(), TCOOFF), 0);  // flow control held off
    ASSERT_TRUE(pty.send(Bytes{kAck}));
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(awaitAckAndSend(*port, bridgeRow), HandshakeOutcome::lineStuck);
    ::tcflow(line.fd(), TCOON);
    // The ACK line is expected although the send failed, so it has to be printed before the write
    // is given up.
    EXPECT_EQ(capturedOutput.text(), "Waiting for ACK\nACK Received: Writing 56 bytes.\n");
}

}  // namespace
}  // namespace common
