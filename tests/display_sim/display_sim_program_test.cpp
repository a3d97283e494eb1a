/*
 * Runs the display_sim program as a child process and judges it from outside, by its exit code,
 * its two output streams and what it leaves in a temporary state directory. Tests that use the
 * port wait for a message on standard error first, because the COM3 link can be opened only once
 * the child has published it. They then play the host with sendOnePacket and compare what the
 * child prints or writes with the text for that one packet.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "common/row_packet.h"
#include "tests/support/child_process.h"
#include "tests/display_sim/packet_bytes.h"
#include "tests/support/host_port.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::HostPort;
using test_support::HostRead;
using test_support::TempStateDir;
using Bytes = std::vector<std::uint8_t>;

using sim_test::packetBytes;

// The text for packetBytes(1): the 24 on-times count up from the number given, so they run from 1
// to 24.
constexpr const char* kLineOfPacketAt1 =
    "1 cmd 1 arg 800 | 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24";

class DisplaySimProgram : public ::testing::Test {
protected:
    // Callers pass options only, since the program path goes in front of them. The environment
    // from dir_ points the child at this test's directory, which is why most tests need no --dir.
    // A failed spawn is reported here but still returns null, so callers must check before using
    // the child.
    std::unique_ptr<ChildProcess> run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), std::string(test_support::kDisplaySimPath));
        std::string error;
        auto child = ChildProcess::spawn(arguments, dir_.env(), {}, &error);
        EXPECT_NE(child, nullptr) << error;
        return child;
    }

    // Plays one host exchange: open, ACK, packet, ACK.
    void sendOnePacket() {
        // An ASSERT that fails in this helper leaves the helper only; the calling test is marked
        // as failed but goes on.
        std::string error;
        auto host = HostPort::open(dir_.file("COM3"), &error);
        ASSERT_TRUE(host) << error;
        Bytes ack;
        ASSERT_EQ(host->readExactly(1, ack), HostRead::data);
        EXPECT_EQ(ack, Bytes{common::kAck});
        ASSERT_TRUE(host->write(packetBytes(1)));
    }

    TempStateDir dir_;
};

TEST_F(DisplaySimProgram, PrintsOneLinePerPacketAndExitsAfterCount) {
    auto child = run({"--count", "1"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForStderr("display_sim: port published at " + dir_.file("COM3").string() + " -> /dev/pts/"));
    sendOnePacket();
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0));
    EXPECT_EQ(child->stdoutLines(), std::vector<std::string>{kLineOfPacketAt1});
    EXPECT_FALSE(dir_.exists("COM3"));
}

TEST_F(DisplaySimProgram, RecordsToAFileAndEndsCleanlyOnCtrlC) {
    auto child = run({"--dir", dir_.path().string(), "--record", dir_.file("packets.txt").string()});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForStderr("port published"));
    sendOnePacket();
    // The child writes at its own pace, so the file is polled until the line is complete; value_or
    // covers the time before the file exists. Only then is the signal sent, so that it cannot
    // overtake the packet.
    ASSERT_TRUE(test_support::waitUntil([&] { return dir_.readFile("packets.txt").value_or("").ends_with("\n"); }));
    EXPECT_EQ(dir_.readFile("packets.txt"), std::string(kLineOfPacketAt1) + "\n");
    ASSERT_TRUE(child->sendSignal(SIGINT));
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0));
    EXPECT_EQ(child->stdoutText(), "");
    EXPECT_NE(child->stderrText().find("display_sim: 1 packets, 0 bad magic, 0 stray bytes, 0 cut short\n"),
              std::string::npos);
    EXPECT_FALSE(dir_.exists("COM3"));
}

TEST_F(DisplaySimProgram, UnplugsAndReplugsOnUserSignals) {
    auto child = run({});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForStderr("port published"));
    ASSERT_TRUE(child->sendSignal(SIGUSR1));
    ASSERT_TRUE(child->waitForStderr("display_sim: unplugged\n"));
    // symlink_status looks at the link itself while exists follows it, so the two checks together
    // prove a link whose target is gone.
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(dir_.file("COM3"))));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("COM3")));
    ASSERT_TRUE(child->sendSignal(SIGUSR2));
    ASSERT_TRUE(child->waitForStderr("display_sim: plugged in again at "));
    EXPECT_TRUE(dir_.exists("COM3"));
    sendOnePacket();
    // Without --count the child keeps running, so the test waits for the output and not for an
    // exit.
    EXPECT_TRUE(child->waitForStdout(std::string(kLineOfPacketAt1) + "\n"));
}

TEST_F(DisplaySimProgram, DrawsRowsAndKeepsAPicture) {
    const std::string png = dir_.file("rows.png").string();
    auto child = run({"--draw", "--png", png, "--count", "1"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForStderr("port published"));
    sendOnePacket();
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0));
    // Standard output is a pipe: the plain view, with the on-times.
    const auto lines = child->stdoutLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("     1 player |")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("| 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24")) << lines[0];
    const auto picture = dir_.readFile("rows.png");
    ASSERT_TRUE(picture.has_value());
    // These eight bytes are the signature that opens every PNG file.
    EXPECT_TRUE(picture->starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(DisplaySimProgram, HelpAndBadOptions) {
    auto help = run({"--help"});
    ASSERT_NE(help, nullptr);
    const auto helpExit = help->waitForExit();
    ASSERT_TRUE(helpExit);
    EXPECT_TRUE(helpExit->exitedWith(0));
    EXPECT_TRUE(help->stdoutText().starts_with("Usage: display_sim"));

    auto bad = run({"--ack-every", "zero"});
    ASSERT_NE(bad, nullptr);
    const auto badExit = bad->waitForExit();
    ASSERT_TRUE(badExit);
    EXPECT_TRUE(badExit->exitedWith(2));
    EXPECT_EQ(bad->stderrText(), "display_sim: bad value for --ack-every: zero (see --help)\n");
    EXPECT_EQ(bad->stdoutText(), "");
}

}  // namespace
