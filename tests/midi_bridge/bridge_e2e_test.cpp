// The midi_bridge program end to end: MIDI bytes go in through a FIFO in the
// state directory, the table comes out on a pipe, and the display simulator on
// a pseudo-terminal published as COM3 plays the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/bmp_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/host_port.h"
#include "tests/support/midi_fifo_writer.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"
#include "display_sim/display_simulator.h"

namespace {

using test_support::ChildProcess;
using test_support::SpawnOptions;
using test_support::waitUntil;
using ::testing::HasSubstr;

constexpr auto kNoteOn60Line = "   0 | 90 3C 64 | Note On          | Channel  0 | Pitch     60 | Velocity 100\n";

std::vector<std::string> bridgeCommand(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), std::string(test_support::kMidiBridgePath));
    return arguments;
}

class BridgeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_FALSE(test_support::kMidiBridgePath.empty());
        // Writing to a FIFO whose reader has gone must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void makeFifo(const std::string& name, mode_t permissions = 0600) const {
        ASSERT_EQ(::mkfifo(dir_.file(name).c_str(), permissions), 0);
        ASSERT_EQ(::chmod(dir_.file(name).c_str(), permissions), 0);  // past the umask
    }

    void startSimulator(display_sim::AckMode mode = display_sim::AckMode::handshake) {
        display_sim::SimulatorOptions options;
        options.stateDir = dir_.path();
        options.ackMode = mode;
        options.slavePermissions = 0666;
        options.keepAllPackets = true;  // the tests read the whole run back
        std::string error;
        simulator_ = display_sim::DisplaySimulator::start(std::move(options), &error);
        ASSERT_NE(simulator_, nullptr) << error;
        // A fresh pseudo-terminal echoes (ECHO, ECHOCTL) until a host makes it raw, so
        // an ACK sent at the very first open could come back to the device as "^F".
        // Making the line raw once up front keeps that race out of the counts; the
        // setting stays with the terminal for later opens.
        ASSERT_TRUE(test_support::HostPort::open(simulator_->slavePath(), &error)) << error;
    }

    void startBridge(std::vector<std::string> arguments = {}, const SpawnOptions& options = {}) {
        std::string error;
        bridge_ = ChildProcess::spawn(bridgeCommand(std::move(arguments)), dir_.env(), options, &error);
        ASSERT_NE(bridge_, nullptr) << error;
    }

    // midi0 as a FIFO, the mode file, the bridge, and our writer on midi0.
    void startBridgeOnMidi0(const std::string& mode, const SpawnOptions& options = {}) {
        makeFifo("midi0", 0666);
        ASSERT_TRUE(dir_.writeFile("mode.txt", mode));
        startBridge({}, options);
        ASSERT_TRUE(midi_.connect(dir_.file("midi0"))) << bridge_->stdoutText() << bridge_->stderrText();
    }

    // Waits for a packet that satisfies `predicate` and returns its index.
    template <typename Predicate>
    std::optional<std::size_t> waitForPacket(Predicate&& predicate) const {
        std::optional<std::size_t> found;
        waitUntil([&] {
            const auto packets = simulator_->packets();
            for (std::size_t i = 0; i < packets.size(); ++i) {
                if (predicate(packets[i].row)) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits for a packet after the first `skip` that satisfies `predicate`.
    template <typename Predicate>
    bool waitForPacketAfter(std::size_t skip, Predicate&& predicate) const {
        return waitUntil([&] {
            const auto packets = simulator_->packets();
            return std::any_of(packets.begin() + static_cast<std::ptrdiff_t>(std::min(skip, packets.size())),
                               packets.end(), [&](const auto& packet) { return predicate(packet.row); });
        });
    }

    void expectOnlyBridgePackets() const {
        for (const auto& packet : simulator_->packets()) {
            EXPECT_EQ(packet.row.magic, common::kRowMagic);
            EXPECT_EQ(packet.row.command, 2);
            EXPECT_EQ(packet.row.argument, 0);
        }
        EXPECT_EQ(simulator_->faults(), display_sim::FaultCounts{});
    }

    test_support::TempStateDir dir_;
    std::unique_ptr<display_sim::DisplaySimulator> simulator_;
    std::unique_ptr<ChildProcess> bridge_;
    test_support::MidiFifoWriter midi_;
};

// ---- start-up ------------------------------------------------------------------------

struct RefusalCase {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> fifos;  // midi<n> entries present
    std::string expectedLine;        // "" for the usage line
    std::vector<std::pair<std::string, std::string>> links{};  // entry -> target
    std::vector<std::pair<std::string, std::string>> files{};  // entry, content
};

void PrintTo(const RefusalCase& testCase, std::ostream* out) { *out << testCase.name; }

class BridgeRefusal : public BridgeProgram, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BridgeRefusal, PrintsItsLineAndEndsWithStatusOne) {
    for (const auto& fifo : GetParam().fifos) makeFifo(fifo);
    for (const auto& [entry, target] : GetParam().links) {
        ASSERT_EQ(::symlink(target.c_str(), dir_.file(entry).c_str()), 0);
    }
    for (const auto& [entry, content] : GetParam().files) ASSERT_TRUE(dir_.writeFile(entry, content));
    ASSERT_TRUE(dir_.writeFile("mode.txt", "0"));
    startBridge(GetParam().arguments);
    const auto exit = bridge_->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1));
    const std::string expected = GetParam().expectedLine.empty()
                                     ? "Usage: " + std::string(test_support::kMidiBridgePath) + " [--in <n>] ...\n"
                                     : GetParam().expectedLine;
    EXPECT_EQ(bridge_->stdoutText(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeRefusal,
    ::testing::Values(RefusalCase{"MissingPort", {"--in", "3"}, {}, "PPPCannot open MIDI input port #3.\n"},
                      RefusalCase{"DefaultPortMissing", {}, {}, "PPPCannot open MIDI input port #0.\n"},
                      RefusalCase{"LastPortOpensFirst", {"--in", "2", "--in", "5"}, {"midi2"},
                                  "PPPCannot open MIDI input port #5.\n"},
                      RefusalCase{"FirstPortOpensLast", {"--in", "2", "--in", "5"}, {"midi5"},
                                  "PPPCannot open MIDI input port #2.\n"},
                      RefusalCase{"ScanStopsAtText", {"--in", "3", "--in", "x"}, {}, "PPPCannot open MIDI input port #3.\n"},
                      RefusalCase{"StrayArgument", {"--in", "2", "x"}, {"midi2"}, ""},
                      RefusalCase{"DashX", {"-x"}, {"midi0"}, ""},
                      RefusalCase{"StreamLinkToAMemoryDevice", {"--in", "1"}, {}, "PPPCannot open MIDI input port #1.\n",
                                  {{"midi1", "/dev/null"}}},
                      RefusalCase{"DanglingStreamLink", {"--in", "1"}, {}, "PPPCannot open MIDI input port #1.\n",
                                  {{"midi1", "/nonexistent/midiC1D0"}}},
                      RefusalCase{"NameEntryMatchingNothing", {"--in", "3"}, {}, "PPPCannot open MIDI input port #3.\n",
                                  {}, {{"midi3.name", "Piano\n"}}},
                      RefusalCase{"NameEntryThatIsADirectoryLink", {"--in", "3"}, {}, "PPPCannot open MIDI input port #3.\n",
                                  {{"midi3.name", "/"}}}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// A bridge that ends on its command line has published nothing: no status
// entry is left behind, and a runtime directory that is missing costs no line.
TEST_F(BridgeProgram, ABadCommandLinePublishesNothing) {
    ASSERT_TRUE(dir_.writeFile("mode.txt", "0"));
    const std::string usage = "Usage: " + std::string(test_support::kMidiBridgePath) + " [--in <n>] ...\n";
    for (const std::string& runtime : {dir_.path().string(), dir_.file("missing").string()}) {
        auto env = dir_.env();
        env["TESSALINE_RUNTIME_DIR"] = runtime;
        std::string error;
        auto bridge = ChildProcess::spawn(bridgeCommand({"--help"}), env, {}, &error);
        ASSERT_TRUE(bridge) << error;
        const auto exit = bridge->waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exitedWith(1));
        EXPECT_EQ(bridge->stdoutText(), usage);
        EXPECT_EQ(bridge->stderrText(), usage);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(runtime) / "midi_bridge.status")) << runtime;
    }
}

// ---- the message table -----------------------------------------------------------------

TEST_F(BridgeProgram, PrintsTheTableLinesOnAPipeAsMessagesArrive) {
    startBridgeOnMidi0("0");
    ASSERT_TRUE(midi_.send({0x90, 0x3C, 0x64, 0xF8, 0xB3, 0x07, 0x7F, 0xF0, 0x01, 0xF7, 0xE0, 0x00, 0x40}));
    ASSERT_TRUE(bridge_->waitForStdout("Pitch Wheel"));
    EXPECT_EQ(bridge_->stdoutText(),
              std::string(kNoteOn60Line) +
                  "   0 | B3 07 7F | Control Change   | Channel  3 | Number     7 | Value    127\n"
                  "   0 | E0 00 40 | Pitch Wheel      | Channel  0 | Amount  8192 |\n");
    // A one-data-byte message completes on its own, with no later byte to push it out.
    ASSERT_TRUE(midi_.send({0xC4, 0x05}));
    ASSERT_TRUE(bridge_->waitForStdout("   0 | C4 05    | Program Change   | Channel  4 | Number     5 |\n"));
}

TEST_F(BridgeProgram, WithAnEmptyArgumentListItListensToInputZero) {
    // No program name either (newer kernels pass one empty string instead):
    // the same as no arguments.
    SpawnOptions noArguments;
    noArguments.emptyArgv = true;
    startBridgeOnMidi0("0", noArguments);
    ASSERT_TRUE(midi_.send({0x90, 0x3C, 0x64}));
    ASSERT_TRUE(bridge_->waitForStdout(kNoteOn60Line)) << bridge_->stderrText();
    ASSERT_TRUE(bridge_->sendSignal(SIGTERM));
    const auto exit = bridge_->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->killedBy(SIGTERM));
    EXPECT_EQ(bridge_->stdoutText(), kNoteOn60Line);
}

TEST_F(BridgeProgram, ListensToSeveralPortsWithTheirOwnIds) {
    makeFifo("midi1");
    makeFifo("midi4");
    ASSERT_TRUE(dir_.writeFile("mode.txt", "0"));
    startBridge({"--in", "1", "--in", "4"});
    test_support::MidiFifoWriter one;
    test_support::MidiFifoWriter four;
    ASSERT_TRUE(one.connect(dir_.file("midi1")));
    ASSERT_TRUE(four.connect(dir_.file("midi4")));
    ASSERT_TRUE(four.send({0x80, 0x3C, 0x40}));
    ASSERT_TRUE(bridge_->waitForStdout("   4 | 80 3C 40 | Note Off "));
    ASSERT_TRUE(one.send({0xD2, 0x30}));
    ASSERT_TRUE(bridge_->waitForStdout("   1 | D2 30    | Channel Pressure | Channel  2 | Amount    48 |\n"));
}

// ---- live mode -------------------------------------------------------------------------

TEST_F(BridgeProgram, LiveModeSendsOneBridgePacketPerAckWithTheNoteVelocities) {
    startSimulator();
    startBridgeOnMidi0("1");
    ASSERT_TRUE(simulator_->waitForPackets(2)) << bridge_->stdoutText();
    EXPECT_THAT(simulator_->packets().front().row.onTimes, ::testing::Each(0));

    ASSERT_TRUE(midi_.send({0x90, 0x3C, 0x64, 0x53, 0x50, 0x7F, 0x11, 0x23, 0x22}));
    ASSERT_TRUE(bridge_->waitForStdout("Pitch     35 | Velocity  34"));
    const auto lit = waitForPacket([](const common::rowData& row) { return row.onTimes[23] == 34; });
    ASSERT_TRUE(lit);
    std::array<std::uint16_t, common::kColumns> expected{};
    expected[0] = 100;   // note 60
    expected[19] = 17;   // note 127
    expected[23] = 34;   // note 83 (80) and then note 35 (34)
    EXPECT_EQ(simulator_->packets()[*lit].row.onTimes, expected);

    // Velocity 0 darkens the column again; Note Off changes nothing.
    ASSERT_TRUE(midi_.send({0x3C, 0x00, 0x80, 0x7F, 0x40}));
    ASSERT_TRUE(bridge_->waitForStdout("| 80 7F 40 | Note Off"));
    const auto dark = waitForPacket([](const common::rowData& row) { return row.onTimes[0] == 0 && row.onTimes[23] == 34; });
    ASSERT_TRUE(dark);
    EXPECT_EQ(simulator_->packets()[*dark].row.onTimes[19], 17);

    // One packet per ACK: each packet completes the ACK before it.
    EXPECT_LE(simulator_->packetCount(), simulator_->acksSent());
    expectOnlyBridgePackets();
    EXPECT_THAT(bridge_->stdoutText(), HasSubstr("Waiting for ACK\nACK Received: Writing 56 bytes.\n"));
}

TEST_F(BridgeProgram, ANoteThatArrivesBeforeTheAckIsInThePacketForThatAck) {
    startSimulator(display_sim::AckMode::silent);
    startBridgeOnMidi0("1");
    ASSERT_TRUE(bridge_->waitForStdout("Waiting for ACK\n"));
    ASSERT_TRUE(midi_.send({0x90, 0x3C, 0x64}));
    ASSERT_TRUE(bridge_->waitForStdout(kNoteOn60Line));
    simulator_->setAckMode(display_sim::AckMode::handshake);
    ASSERT_TRUE(simulator_->waitForPackets(1));
    EXPECT_EQ(simulator_->packets().front().row.onTimes[0], 100);
    expectOnlyBridgePackets();
}

TEST_F(BridgeProgram, OtherModesReleaseThePortAndLiveModeTakesItBack) {
    startSimulator();
    startBridgeOnMidi0("1");
    ASSERT_TRUE(simulator_->waitForPackets(1));
    ASSERT_TRUE(dir_.writeFile("mode.txt", "0"));
    ASSERT_TRUE(waitUntil([&] { return !simulator_->hostHoldsPort(); }));

    // The bridge polls the mode file while it waits: a coarse CPU bound (no spinning).
    const double cpuBefore = bridge_->cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the observation window
    const double cpuUsed = bridge_->cpuSeconds() - cpuBefore;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
    EXPECT_LT(cpuUsed, 0.2 * wall.count());
    EXPECT_FALSE(simulator_->hostHoldsPort());

    const std::size_t sentBefore = simulator_->packetCount();
    ASSERT_TRUE(dir_.writeFile("mode.txt", "10"));  // only the first character counts
    ASSERT_TRUE(simulator_->waitForPackets(sentBefore + 2));
    EXPECT_TRUE(simulator_->hostHoldsPort());
    expectOnlyBridgePackets();
}

TEST_F(BridgeProgram, ANoiseByteBeforeTheAckMakesItReopenAndGoOn) {
    startSimulator();
    simulator_->setNoise({0x55});
    startBridgeOnMidi0("1");
    ASSERT_TRUE(simulator_->waitForPackets(3)) << bridge_->stdoutText();
    EXPECT_GE(simulator_->openCount(), 2U);
    expectOnlyBridgePackets();
}

TEST_F(BridgeProgram, WaitsForAPortThatAppearsLater) {
    startBridgeOnMidi0("1");
    ASSERT_TRUE(bridge_->waitForStdout("Couldn't open COM3\nTrying Hard!\n"));
    startSimulator();
    ASSERT_TRUE(simulator_->waitForPackets(2));
    const std::string out = bridge_->stdoutText();
    EXPECT_EQ(out.find("Trying Hard!"), out.rfind("Trying Hard!"));  // printed once
    expectOnlyBridgePackets();
}

TEST_F(BridgeProgram, AMissingModeFileEndsItWithStatusMinusOne) {
    startSimulator();
    startBridgeOnMidi0("1");
    ASSERT_TRUE(simulator_->waitForPackets(1));
    ASSERT_TRUE(dir_.remove("mode.txt"));
    const auto exit = bridge_->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(255));
    EXPECT_THAT(bridge_->stdoutText(), ::testing::EndsWith("Could not open mode.txt.\n"));
}

TEST_F(BridgeProgram, SigintClosesTheInputsAndEndsItByTheSignal) {
    startSimulator();
    startBridgeOnMidi0("1");
    ASSERT_TRUE(simulator_->waitForPackets(1));
    ASSERT_TRUE(midi_.send({0x90, 0x3C, 0x64}));
    ASSERT_TRUE(bridge_->waitForStdout(kNoteOn60Line));
    ASSERT_TRUE(bridge_->sendSignal(SIGINT));
    const auto exit = bridge_->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->killedBy(SIGINT));
    // Its input is closed: the FIFO has no reader left.
    EXPECT_FALSE(midi_.send({0x90, 0x3C, 0x64}));
    // The port was let go properly: another host can take it at once.
    EXPECT_TRUE(waitUntil([&] { return !simulator_->hostHoldsPort(); }));
}

TEST_F(BridgeProgram, RunsLiveModeAsAnOrdinaryUser) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    startSimulator();
    SpawnOptions asUser;
    asUser.asOrdinaryUser = true;
    startBridgeOnMidi0("1", asUser);
    ASSERT_TRUE(simulator_->waitForPackets(1)) << bridge_->stdoutText() << bridge_->stderrText();
    ASSERT_TRUE(midi_.send({0x90, 0x53, 0x2A}));
    ASSERT_TRUE(waitForPacket([](const common::rowData& row) { return row.onTimes[23] == 42; }));

    // Leaving live mode and coming back reopens the port: nothing of the last
    // holder's exclusivity may lock an ordinary user out.
    ASSERT_TRUE(dir_.writeFile("mode.txt", "0"));
    ASSERT_TRUE(waitUntil([&] { return !simulator_->hostHoldsPort(); }));
    const std::size_t sentBefore = simulator_->packetCount();
    ASSERT_TRUE(dir_.writeFile("mode.txt", "1"));
    ASSERT_TRUE(simulator_->waitForPackets(sentBefore + 1)) << bridge_->stderrText();
    expectOnlyBridgePackets();
}

// ---- sharing the port with the image player ----------------------------------------------

TEST_F(BridgeProgram, TakesTurnsOnThePortWithTheImagePlayer) {
    if (test_support::kBitmapPlayerPath.empty()) GTEST_SKIP() << "bitmap_player is not part of this build";
    startSimulator();
    std::string config;
    for (std::size_t column = 0; column < common::kColumns; ++column) config += "1000 ";
    ASSERT_TRUE(dir_.writeFile("config.txt", config + "\n"));
    bmptest::BmpSpec picture;
    picture.picture = {"#.......................", "########################"};
    bmptest::writeBmpFile(dir_.file("images2.bmp"), picture);

    startBridgeOnMidi0("0");
    std::string error;
    const auto player = ChildProcess::spawn(
        {std::string(test_support::kBitmapPlayerPath), "-c" + dir_.file("config.txt").string(),
         "-b" + dir_.file("images2.bmp").string()},
        dir_.env(), {}, &error);
    ASSERT_NE(player, nullptr) << error;
    const auto isPlayerRow = [](const common::rowData& row) { return row.command == 1 && row.argument == 800; };
    const auto isBridgeRow = [](const common::rowData& row) { return row.command == 2 && row.argument == 0; };
    ASSERT_TRUE(waitForPacketAfter(0, isPlayerRow)) << player->stdoutText() << player->stderrText();

    // Live mode: the bridge takes the port as soon as the player lets it go.
    ASSERT_TRUE(dir_.writeFile("mode.txt", "1"));
    ASSERT_TRUE(midi_.send({0x90, 0x3C, 0x64}));
    ASSERT_TRUE(waitForPacketAfter(0, [&](const common::rowData& row) { return isBridgeRow(row) && row.onTimes[0] == 100; }));

    // Back to the player, then to the bridge once more.
    std::size_t seen = simulator_->packetCount();
    ASSERT_TRUE(dir_.writeFile("mode.txt", "0"));
    ASSERT_TRUE(waitForPacketAfter(seen, isPlayerRow)) << bridge_->stdoutText();
    seen = simulator_->packetCount();
    ASSERT_TRUE(dir_.writeFile("mode.txt", "1"));
    ASSERT_TRUE(waitForPacketAfter(seen, isBridgeRow));

    // A mode for neither: both wait, the port is free, and neither spins.
    ASSERT_TRUE(dir_.writeFile("mode.txt", "2"));
    ASSERT_TRUE(waitUntil([&] { return !simulator_->hostHoldsPort(); }));
    const double cpuBefore = bridge_->cpuSeconds() + player->cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the observation window
    const double cpuUsed = bridge_->cpuSeconds() + player->cpuSeconds() - cpuBefore;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
    EXPECT_LT(cpuUsed, 0.2 * wall.count());
    EXPECT_FALSE(simulator_->hostHoldsPort());

    // No packet was cut short by the hand-overs.
    EXPECT_EQ(simulator_->faults(), display_sim::FaultCounts{});
    for (const auto& packet : simulator_->packets()) {
        EXPECT_TRUE(isPlayerRow(packet.row) || isBridgeRow(packet.row));
        EXPECT_EQ(packet.row.magic, common::kRowMagic);
    }
}

// ---- inputs that go away and come back ---------------------------------------------------

class ReturningInput : public BridgeProgram {
protected:
    // <entry> -> <target>, placed in one step (a fresh link renamed over the old one).
    void pointAt(const std::string& entry, const std::string& target) const {
        const auto fresh = dir_.file(entry + ".new");
        ASSERT_EQ(::symlink(dir_.file(target).c_str(), fresh.c_str()), 0);
        ASSERT_EQ(::rename(fresh.c_str(), dir_.file(entry).c_str()), 0);
    }
    std::string goneLine(int port) const {
        return "MIDI input " + std::to_string(port) + " went away (" + dir_.file("midi" + std::to_string(port)).string() +
               ": ";
    }
    std::string backLine(int port) const {
        return "MIDI input " + std::to_string(port) + " is back (" +
               dir_.file("midi" + std::to_string(port)).string() + ")\n";
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // The table line of a Note On from input `port` on channel 0.
    static std::string noteOnLine(int port, int note, int velocity) {
        std::array<char, 128> line{};
        std::snprintf(line.data(), line.size(),
                      " %3d | 90 %02X %02X | Note On          | Channel  0 | Pitch    %3d | Velocity %3d\n", port, note,
                      velocity, note, velocity);
        return line.data();
    }
    // Notes 36..59, one per column, with velocities from `first` on; returns when every line is out.
    void playAColumnEach(const test_support::MidiFifoWriter& writer, int port, int first) const {
        for (int column = 0; column < 24; ++column) {
            ASSERT_TRUE(writer.send({0x90, static_cast<std::uint8_t>(36 + column),
                                     static_cast<std::uint8_t>(first + column)}));
        }
        ASSERT_TRUE(bridge_->waitForStdout(noteOnLine(port, 59, first + 23))) << bridge_->stderrText();
        const std::string out = bridge_->stdoutText();
        for (int column = 0; column < 24; ++column) {
            EXPECT_EQ(count(out, noteOnLine(port, 36 + column, first + column)), 1U) << "column " << column;
        }
    }
    // CPU share of the bridge while `length` passes.
    double cpuShareOver(std::chrono::milliseconds length) const {
        const double before = bridge_->cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(length);  // the observation window
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        return (bridge_->cpuSeconds() - before) / wall.count();
    }
};

TEST_F(ReturningInput, ItsTargetGoneForTwoSecondsAndBackElsewhereTheBridgeGoesOnWithEveryNote) {
    // As an ordinary user: the entries are examined and reopened without root's reach.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    startSimulator();
    makeFifo("first", 0666);
    pointAt("midi0", "first");
    ASSERT_TRUE(dir_.writeFile("mode.txt", "1"));
    SpawnOptions asUser;
    asUser.asOrdinaryUser = true;
    startBridge({}, asUser);
    ASSERT_TRUE(midi_.connect(dir_.file("first"))) << bridge_->stderrText();
    ASSERT_TRUE(midi_.send({0x90, 0x53, 0x2A}));  // column 23, velocity 42
    ASSERT_TRUE(waitForPacket([](const common::rowData& row) { return row.onTimes[23] == 42; }));

    ASSERT_EQ(::unlink(dir_.file("first").c_str()), 0);
    ASSERT_TRUE(bridge_->waitForStderr(goneLine(0) + "No such file or directory); waiting for it to come back\n"));
    // Two seconds without the input: live mode goes on, and nothing spins.
    const std::size_t packetsBefore = simulator_->packetCount();
    EXPECT_LT(cpuShareOver(std::chrono::seconds(2)), 0.2);
    EXPECT_GT(simulator_->packetCount(), packetsBefore);

    makeFifo("second", 0666);
    pointAt("midi0", "second");
    ASSERT_TRUE(bridge_->waitForStderr(backLine(0)));
    // The live row kept what it had.
    const std::size_t seen = simulator_->packetCount();
    ASSERT_TRUE(waitForPacketAfter(seen, [](const common::rowData& r) { return r.onTimes[23] == 42; }));
    test_support::MidiFifoWriter second;
    ASSERT_TRUE(second.connect(dir_.file("second")));
    playAColumnEach(second, 0, 60);
    const auto row = waitForPacket([](const common::rowData& r) { return r.onTimes[0] == 60 && r.onTimes[23] == 83; });
    ASSERT_TRUE(row);
    for (std::size_t column = 0; column < common::kColumns; ++column) {
        EXPECT_EQ(simulator_->packets()[*row].row.onTimes[column], 60 + column);
    }
    const std::string err = bridge_->stderrText();
    EXPECT_EQ(count(err, "went away"), 1U) << err;
    EXPECT_EQ(count(err, "is back"), 1U) << err;
    expectOnlyBridgePackets();
}

TEST_F(ReturningInput, OfTwoInputsTheOneThatStaysGoesOnWhileTheOtherIsAway) {
    startSimulator();
    makeFifo("first", 0666);
    makeFifo("midi1", 0666);
    pointAt("midi0", "first");
    ASSERT_TRUE(dir_.writeFile("mode.txt", "1"));
    startBridge({"--in", "0", "--in", "1"});
    test_support::MidiFifoWriter one;
    ASSERT_TRUE(midi_.connect(dir_.file("first"))) << bridge_->stderrText();
    ASSERT_TRUE(one.connect(dir_.file("midi1")));
    ASSERT_TRUE(midi_.send({0x90, 0x24, 0x11}));  // column 0, velocity 17
    ASSERT_TRUE(bridge_->waitForStdout(noteOnLine(0, 36, 17)));

    // midi0's link is left dangling: input 0 goes, input 1 stays.
    pointAt("midi0", "absent");
    ASSERT_TRUE(bridge_->waitForStderr(goneLine(0) + "No such file or directory); waiting for it to come back\n"));
    const double before = bridge_->cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    playAColumnEach(one, 1, 30);
    ASSERT_TRUE(waitForPacket([](const common::rowData& r) { return r.onTimes[0] == 30 && r.onTimes[23] == 53; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the rest of the observation window
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    EXPECT_LT((bridge_->cpuSeconds() - before) / wall.count(), 0.2);

    makeFifo("second", 0666);
    pointAt("midi0", "second");
    ASSERT_TRUE(bridge_->waitForStderr(backLine(0)));
    test_support::MidiFifoWriter zero;
    ASSERT_TRUE(zero.connect(dir_.file("second")));
    playAColumnEach(zero, 0, 90);
    ASSERT_TRUE(one.send({0x90, 0x3B, 0x01}));  // input 1 still plays too: column 23, velocity 1
    ASSERT_TRUE(bridge_->waitForStdout(noteOnLine(1, 59, 1)));
    ASSERT_TRUE(waitForPacket([](const common::rowData& r) { return r.onTimes[0] == 90 && r.onTimes[23] == 1; }));

    const std::string err = bridge_->stderrText();
    EXPECT_EQ(count(err, "went away"), 1U) << err;
    EXPECT_EQ(count(err, "is back"), 1U) << err;
    EXPECT_EQ(count(err, "MIDI input 1"), 0U) << err;
    expectOnlyBridgePackets();
}

}  // namespace
