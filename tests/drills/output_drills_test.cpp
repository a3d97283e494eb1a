// Drills for a program that must never be stuck or silent: a line that takes
// no bytes (output held off as flow control does it), a standard output that
// nobody reads or that has been closed, a termination signal at any moment,
// and the faults that used to pass without a word on standard error.
//
// After every drill that ends a program the port must be free for anyone: no
// exclusive flag left behind, checked by an ordinary user's open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "platform/unique_descriptor_posix.h"
#include "tests/drills/drill_support.h"

namespace drills {
namespace {

using namespace std::chrono_literals;
using player_e2e::countOf;
using player_e2e::distinctTicks;
using test_support::SpawnOptions;
using test_support::StdoutReader;
using Clock = std::chrono::steady_clock;

constexpr int kHeight = 6;
// A packet's line time on the simulator's terminal plus one second, and one
// second more for the way out: what a signal may take at most. A little is
// added for a loaded machine, but not so much that a hang would pass.
constexpr auto kSignalBound = 3s;
// How soon a stuck line must be reported, and the port let go after mode 0.
constexpr auto kStuckReportBound = 3s;
constexpr auto kReleaseBound = 3s;

const char* const kStuckLine = "the line takes no bytes";
const char* const kMovingLine = "the line moves again";

// The device's line, opened beside the program as another program would:
// never as a controlling terminal, never waiting for a carrier.
platform::UniqueDescriptor openLine(const std::filesystem::path& slave) {
    return platform::UniqueDescriptor(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// The line's exclusive flag (TIOCEXCL), or nullopt when it cannot be read.
std::optional<bool> exclusiveFlag(const platform::UniqueDescriptor& line) {
    int exclusive = 0;
    if (!line.valid() || ::ioctl(line.get(), TIOCGEXCL, &exclusive) != 0) return std::nullopt;
    return exclusive != 0;
}

class OutputDrill : public Drill {
protected:
    void TearDown() override {
        if (heldOff_.valid()) ::tcflow(heldOff_.get(), TCOON);
    }

    // Output held off on the device's line, the way a peer's flow control does
    // it: the port takes no bytes until letOutputFlow(). ACKs still come in.
    void holdOffOutput() {
        heldOff_ = openLine(sim->slavePath());
        ASSERT_TRUE(heldOff_.valid());
        ASSERT_EQ(::tcflow(heldOff_.get(), TCOOFF), 0);
    }

    void letOutputFlow() {
        ASSERT_TRUE(heldOff_.valid());
        ASSERT_EQ(::tcflow(heldOff_.get(), TCOON), 0);
    }

    // No holder: no exclusive flag on the line and no lock on it.
    [[nodiscard]] bool portIsFree() const {
        const platform::UniqueDescriptor line = openLine(sim->slavePath());
        return exclusiveFlag(line) == false && ::flock(line.get(), LOCK_EX | LOCK_NB) == 0;
    }

    // What the faults used to break: a user other than root opening the port.
    [[nodiscard]] bool ordinaryUserCanOpen() {
        ::chmod(dir.path().c_str(), 0755);
        SpawnOptions asUser;
        asUser.asOrdinaryUser = true;
        auto opener = spawn({"/bin/sh", "-c", "exec 3<>\"$1\"", "sh", dir.file(simPortName).string()}, asUser);
        if (!opener) return false;
        const auto exit = opener->waitForExit();
        EXPECT_TRUE(exit && exit->exitedWith(0)) << opener->stderrText();
        return exit && exit->exitedWith(0);
    }

    // The packet count has not moved for `quiet`: a program held back.
    [[nodiscard]] bool packetsStopped(std::chrono::milliseconds quiet = 1000ms) const {
        std::size_t last = sim->packetCount();
        auto since = Clock::now();
        return test_support::waitUntil([&] {
            const std::size_t now = sim->packetCount();
            if (now != last) {
                last = now;
                since = Clock::now();
            }
            return Clock::now() - since >= quiet;
        });
    }

    // Sends `signal` and says how long the program took to end by it.
    std::optional<Clock::duration> endBySignal(test_support::ChildProcess& program, int signal) {
        const auto start = Clock::now();
        EXPECT_TRUE(program.sendSignal(signal));
        const auto exit = program.waitForExit();
        if (!exit) return std::nullopt;
        EXPECT_TRUE(exit->killedBy(signal)) << "status " << exit->status.value_or(-1) << ", signal "
                                            << exit->signal.value_or(0) << "\n"
                                            << program.stderrText();
        return Clock::now() - start;
    }

    void startPlayerWith(const SpawnOptions& options) {
        player = spawn({std::string(test_support::kBitmapPlayerPath), "-c" + dir.file("config.txt").string(),
                        "-b" + dir.file("picture.bmp").string(), "-p" + std::string(kPlayerPort)},
                       options);
        ASSERT_TRUE(player);
    }

    void startBridgeWith(const SpawnOptions& options, bool connectMidi = true) {
        ASSERT_EQ(::mkfifo(dir.file("midi0").c_str(), 0666), 0);
        bridge = spawn({std::string(test_support::kMidiBridgePath)}, options);
        ASSERT_TRUE(bridge);
        if (connectMidi) {
            ASSERT_TRUE(midi.connect(dir.file("midi0")));
        }
    }

    void playCountingBitmap() {
        writeBitmap(countingBitmap(kHeight));
        ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
        startSimulator(kPlayerPort);
    }

    platform::UniqueDescriptor heldOff_;
};

// ---- a line that takes no bytes ------------------------------------------------------

TEST_F(OutputDrill, PlayerHoldsTheRowWhileTheLineIsStuckAndSendsItWholeOnceItMoves) {
    // Flow control held off while the device keeps sending ACKs: each packet
    // misses its write deadline, the player says so once on standard error,
    // spins no core, and once the line moves every row arrives whole, once, in
    // order.
    const bmptest::BmpSpec shape = countingBitmap(kHeight);
    playCountingBitmap();
    startPlayer();
    ASSERT_TRUE(sim->waitForPackets(kHeight + 2));

    holdOffOutput();
    const auto heldAt = Clock::now();
    ASSERT_TRUE(player->waitForStderr(kStuckLine)) << player->stderrText();
    EXPECT_LT(Clock::now() - heldAt, kStuckReportBound);

    const std::size_t packetsWhileHeld = sim->packetCount();
    const double cpuBefore = player->cpuSeconds();
    const auto windowStart = Clock::now();
    // Two more write deadlines pass; every attempt must fail the same way.
    ASSERT_TRUE(player->waitForStdoutCount("Waiting for ACK\n", countOf(player->stdoutText(), "Waiting for ACK\n") + 2));
    const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
    EXPECT_LT((player->cpuSeconds() - cpuBefore) / window, 0.2);
    EXPECT_EQ(sim->packetCount(), packetsWhileHeld);
    EXPECT_EQ(countOf(player->stderrText(), kStuckLine), 1U);

    letOutputFlow();
    ASSERT_TRUE(player->waitForStderr(kMovingLine)) << player->stderrText();
    ASSERT_TRUE(sim->waitForPackets(packetsWhileHeld + 2 * kHeight));
    // Held between rows; a resend printed "ACK Received" for the write that
    // missed its deadline, so the rows delivered are the sessions closed.
    ASSERT_TRUE(dir.writeFile("mode.txt", "5\n"));
    ASSERT_TRUE(test_support::waitUntil([&] {
        const std::string out = player->stdoutText();
        const auto closed = out.rfind("Close Thing\n");
        return closed != std::string::npos &&
               out.find("Waiting for Mode 0, current mode: 5\n", closed) != std::string::npos;
    }));
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return sim->packetCount() >= countOf(player->stdoutText(), "Close Thing\n"); }));

    const StreamCheck check = checkPlayerStream(packetsOf(sim->packets()), {passPackets(shape, distinctTicks())});
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    // A resend opens no new session: one "Open Thing" and one "Close Thing" a row.
    const std::string out = player->stdoutText();
    EXPECT_EQ(countOf(out, "Open Thing\n"), countOf(out, "Close Thing\n"));
    EXPECT_EQ(countOf(out, "Close Thing\n"), check.bitmapRows);
    EXPECT_EQ(countOf(player->stderrText(), kMovingLine), 1U);
}

TEST_F(OutputDrill, BridgeLetsThePortGoOnModeZeroWhileTheLineIsStuck) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "1"));
    startSimulator(kBridgePort);
    startBridge();
    ASSERT_TRUE(sim->waitForPackets(2)) << bridge->stderrText();

    holdOffOutput();
    ASSERT_TRUE(bridge->waitForStderr(kStuckLine)) << bridge->stderrText();
    ASSERT_TRUE(dir.writeFile("mode.txt", "0"));
    const auto modeZeroAt = Clock::now();
    ASSERT_TRUE(test_support::waitUntil([&] { return portIsFree(); }));
    EXPECT_LT(Clock::now() - modeZeroAt, kReleaseBound);
    EXPECT_TRUE(ordinaryUserCanOpen());

    // Live again once the line moves: rows flow, whole.
    letOutputFlow();
    const std::size_t before = sim->packetCount();
    ASSERT_TRUE(dir.writeFile("mode.txt", "1"));
    ASSERT_TRUE(sim->waitForPackets(before + 2)) << bridge->stderrText();
    EXPECT_TRUE(bridge->waitForStderr(kMovingLine)) << bridge->stderrText();
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
}

// ---- a device that hangs up ----------------------------------------------------------------

// Hangs up every holder of the line, as a device that drops the line does.
// The exclusive flag is cleared first: a holder whose line is gone can no
// longer clear it, and a new holder sets it again. False when this process
// may not hang up a terminal (it takes CAP_SYS_ADMIN).
bool hangUpTheLine(const std::filesystem::path& slave) {
    const platform::UniqueDescriptor line = openLine(slave);
    if (!line.valid()) return false;
    ::ioctl(line.get(), TIOCNXCL);
    return ::ioctl(line.get(), TIOCVHANGUP) == 0;
}

bool someoneHoldsTheLine(const std::filesystem::path& slave) { return exclusiveFlag(openLine(slave)) == true; }

TEST_F(OutputDrill, BridgeKeepsItsPaceWithADeviceThatHangsUpAtEveryOpen) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "1"));
    startSimulator(kBridgePort);
    startBridge();
    ASSERT_TRUE(sim->waitForPackets(2)) << bridge->stderrText();

    // Silent, so that no packet is under way when the line drops. Each time
    // the bridge holds the line again it is hung up at once; the time from a
    // hang-up to the bridge's next hold is at least its 10 ms pause.
    sim->setAckMode(display_sim::AckMode::silent);
    const std::filesystem::path slave = sim->slavePath();
    constexpr auto kWindow = 2s;
    const double cpuBefore = bridge->cpuSeconds();
    const auto start = Clock::now();
    std::optional<Clock::time_point> hungUpAt;
    std::vector<Clock::duration> backAfter;
    while (Clock::now() - start < kWindow) {
        if (someoneHoldsTheLine(slave)) {
            const auto now = Clock::now();
            if (hungUpAt) backAfter.push_back(now - *hungUpAt);
            if (!hangUpTheLine(slave)) GTEST_SKIP() << "hanging up a terminal takes CAP_SYS_ADMIN";
            hungUpAt = now;
        }
        std::this_thread::sleep_for(100us);
    }
    const std::chrono::duration<double> wall = Clock::now() - start;
    const double cpuUsed = bridge->cpuSeconds() - cpuBefore;

    ASSERT_GE(backAfter.size(), 10U) << bridge->stderrText();
    const auto soonest = *std::min_element(backAfter.begin(), backAfter.end());
    EXPECT_GE(soonest, 9ms) << std::chrono::duration_cast<std::chrono::microseconds>(soonest).count() << " us";
    EXPECT_LT(cpuUsed, 0.2 * wall.count());

    // Once the device stays, the rows flow again.
    sim->setAckMode(display_sim::AckMode::handshake);
    const std::size_t before = sim->packetCount();
    ASSERT_TRUE(sim->waitForPackets(before + 2)) << bridge->stderrText();
}

// ---- termination signals ---------------------------------------------------------------

enum class Program { player, bridge };
enum class Trouble {
    stdoutStalled,  // nobody reads standard output: the pipe is full
    lineStuck,      // the port takes no bytes
};

struct SignalCase {
    std::string name;
    Program program;
    Trouble trouble;
    int signal;
};

void PrintTo(const SignalCase& signalCase, std::ostream* out) { *out << signalCase.name; }

class SignalDrill : public OutputDrill, public testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDrill, EndsByTheSignalWithinItsBoundAndLeavesThePortFree) {
    const SignalCase& c = GetParam();
    SpawnOptions options;
    if (c.trouble == Trouble::stdoutStalled) options.stdoutReader = StdoutReader::stalled;
    test_support::ChildProcess* program = nullptr;
    if (c.program == Program::player) {
        playCountingBitmap();
        startPlayerWith(options);
        program = player.get();
    } else {
        ASSERT_TRUE(dir.writeFile("mode.txt", "1"));
        startSimulator(kBridgePort);
        startBridgeWith(options);
        program = bridge.get();
    }
    ASSERT_TRUE(sim->waitForPackets(2)) << program->stderrText();

    if (c.trouble == Trouble::lineStuck) {
        holdOffOutput();
        ASSERT_TRUE(program->waitForStderr(kStuckLine)) << program->stderrText();
    } else if (c.program == Program::bridge) {
        // The bridge's table fills the pipe; its sender waits on the pipe too.
        for (int i = 0; i < 2000 && bridge->running(); ++i) {
            const auto note = static_cast<std::uint8_t>(36 + i % 24);
            if (!midi.send({0x90, note, 0x40})) break;
        }
        ASSERT_TRUE(packetsStopped());
    } else {
        ASSERT_TRUE(packetsStopped());
    }

    const auto took = endBySignal(*program, c.signal);
    ASSERT_TRUE(took) << "still running " << kSignalBound.count() << " s after the signal";
    EXPECT_LT(*took, kSignalBound);
    if (heldOff_.valid()) letOutputFlow();
    EXPECT_TRUE(portIsFree());
    EXPECT_TRUE(ordinaryUserCanOpen());
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
}

INSTANTIATE_TEST_SUITE_P(
    Drills, SignalDrill,
    testing::Values(SignalCase{"PlayerStdoutStalledSigterm", Program::player, Trouble::stdoutStalled, SIGTERM},
                    SignalCase{"PlayerLineStuckSighup", Program::player, Trouble::lineStuck, SIGHUP},
                    SignalCase{"BridgeStdoutStalledSigint", Program::bridge, Trouble::stdoutStalled, SIGINT},
                    SignalCase{"BridgeLineStuckSigterm", Program::bridge, Trouble::lineStuck, SIGTERM}),
    [](const testing::TestParamInfo<SignalCase>& param) { return param.param.name; });

TEST_F(OutputDrill, ASignalAtAnyMomentOfPlaybackLeavesNoExclusiveFlag) {
    // Opens, ACKs and packets follow each other every few milliseconds; a
    // signal at random moments lands in each of them sooner or later.
    playCountingBitmap();
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delayMicros(0, 40'000);
    for (int round = 0; round < 12; ++round) {
        startPlayer();
        ASSERT_TRUE(player->waitForStdout("Open Thing\n"));
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        const auto took = endBySignal(*player, round % 2 == 0 ? SIGTERM : SIGINT);
        ASSERT_TRUE(took);
        EXPECT_LT(*took, kSignalBound);
        ASSERT_TRUE(portIsFree()) << "round " << round;
    }
    EXPECT_TRUE(ordinaryUserCanOpen());
    // Every packet that arrived is whole: an ACKed packet is never cut off.
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
}

// ---- a closed standard output ------------------------------------------------------------

TEST_F(OutputDrill, ClosedStandardOutputEndsEitherProgramBySigpipeAndFreesThePort) {
    // `bitmap_player ... | head` once head has quit: the way out of a signal,
    // ending by SIGPIPE.
    playCountingBitmap();
    SpawnOptions closed;
    closed.stdoutReader = StdoutReader::closed;
    startPlayerWith(closed);
    auto exit = player->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->killedBy(SIGPIPE)) << player->stderrText();
    EXPECT_TRUE(portIsFree());

    sim.reset();
    ASSERT_TRUE(dir.writeFile("mode.txt", "1"));
    startSimulator(kBridgePort);
    startBridgeWith(closed, false);  // it may be gone before a writer could connect
    exit = bridge->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->killedBy(SIGPIPE)) << bridge->stderrText();
    EXPECT_TRUE(portIsFree());
    EXPECT_TRUE(ordinaryUserCanOpen());
}

// ---- saying so on standard error ---------------------------------------------------------

TEST_F(OutputDrill, ABusyPortIsAnEpisodeOnlyAfterASecond) {
    // The first failed open prints its two lines at once; standard error
    // speaks only when the port stays busy past the normal hand-over.
    playCountingBitmap();
    for (const auto hold : {150ms, 2500ms}) {
        // Held the way another program holds it: the lock every tool takes.
        platform::UniqueDescriptor held = openLine(sim->slavePath());
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        startPlayer();
        ASSERT_TRUE(player->waitForStdout("Open Thing\nCouldn't open DRILLPORT\nTrying Hard!\n"))
            << player->stdoutText();
        std::this_thread::sleep_for(hold);
        held.reset();
        ASSERT_TRUE(player->waitForStdout("ACK Received: Writing 56 bytes.\n"));
        const std::size_t mirrored = countOf(player->stderrText(), "Couldn't open DRILLPORT: ");
        EXPECT_EQ(mirrored, hold < 1s ? 0U : 1U) << player->stderrText();
        ASSERT_TRUE(endBySignal(*player, SIGTERM));
    }
}

TEST_F(OutputDrill, MissingModeFileIsOneLineOnStandardError) {
    playCountingBitmap();
    std::filesystem::remove(dir.file("mode.txt"));
    startPlayer();
    ASSERT_TRUE(player->waitForStdoutCount("Error opening mode.txt\n", 50));
    EXPECT_EQ(countOf(player->stderrText(), "Error opening mode.txt"), 1U);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(sim->waitForPackets(1));
}

// ---- one stream for both ------------------------------------------------------------------

// Under the units (and with 2>&1) standard output and standard error are one
// stream. The player holds a row's lines for one write; a standard error line
// must still come after the lines printed before it, so that each mirror
// stands right after the line it mirrors.
class CombinedStreamDrill : public OutputDrill {
protected:
    // `program` with its standard error on its standard output.
    std::unique_ptr<test_support::ChildProcess> spawnCombined(const std::vector<std::string>& program) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        argv.insert(argv.end(), program.begin(), program.end());
        return spawn(argv);
    }

    // The combined text with each mirror's reason put as "...": the reasons
    // name this run's paths and the system's words.
    static std::string withoutReasons(const std::string& text) {
        static constexpr std::array<std::string_view, 4> kMirrored{
            "Error opening mode.txt: ", "Could not open mode.txt.: ", "Couldn't open DRILLPORT: ",
            "Couldn't open COM3: "};
        std::string kept;
        for (const std::string& line : test_support::completeLines(text)) {
            const auto mirror = std::find_if(kMirrored.begin(), kMirrored.end(),
                                             [&line](std::string_view start) { return line.starts_with(start); });
            kept += (mirror == kMirrored.end() ? line : std::string(*mirror) + "...") + "\n";
        }
        return kept;
    }
};

TEST_F(CombinedStreamDrill, ThePlayersMirrorsComeAfterTheLinesTheyMirror) {
    writeBitmap(countingBitmap(kHeight));  // mode.txt is missing, and so is the port
    player = spawnCombined({std::string(test_support::kBitmapPlayerPath), "-c" + dir.file("config.txt").string(),
                            "-b" + dir.file("picture.bmp").string(), "-p" + std::string(kPlayerPort)});
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->waitForStdoutCount("Error opening mode.txt\n", 3));
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(player->waitForStdout("Trying Hard!\n"));
    ASSERT_TRUE(endBySignal(*player, SIGTERM));

    // The first row's values and the wait's lines were held for one write
    // when the mirror of "Error opening mode.txt" was printed.
    const std::string expected = player_e2e::blahAndOnTimeLines(player_e2e::distinctMicros()) +
                                 "20000000000000000000000043\n"
                                 "Error opening mode.txt\n"
                                 "Error opening mode.txt: ...\n"
                                 "Error opening mode.txt\n"
                                 "Waiting for Mode 0, current mode: -1\n"
                                 "Error opening mode.txt\n";
    const std::string combined = withoutReasons(player->stdoutText());
    EXPECT_EQ(combined.substr(0, expected.size()), expected) << combined;
    const std::string port =
        "Error opening mode.txt\n"
        "Processing user image\n"
        "Open Thing\n"
        "Couldn't open DRILLPORT\n"
        "Couldn't open DRILLPORT: ...\n"
        "Trying Hard!\n";
    EXPECT_NE(combined.find(port), std::string::npos) << combined;
    EXPECT_EQ(countOf(combined, ": ..."), 2U) << combined;
}

TEST_F(CombinedStreamDrill, TheBridgesMirrorsComeAfterTheLinesTheyMirror) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));  // COM3 is missing
    ASSERT_EQ(::mkfifo(dir.file("midi0").c_str(), 0666), 0);
    bridge = spawnCombined({std::string(test_support::kMidiBridgePath)});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->waitForStdout("Trying Hard!\n"));
    std::filesystem::remove(dir.file("mode.txt"));
    const auto exit = bridge->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(255));
    const std::string combined = withoutReasons(bridge->stdoutText());
    EXPECT_TRUE(combined.starts_with("Couldn't open COM3\nCouldn't open COM3: ...\nTrying Hard!\n")) << combined;
    EXPECT_TRUE(combined.ends_with("Could not open mode.txt.\nCould not open mode.txt.: ...\n")) << combined;
}

TEST_F(OutputDrill, PerformanceRecordThatNeverComesIsNamedOnStandardErrorAfterFiveSeconds) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    startSimulator(kPlayerPort);  // no performance record configured: it never comes
    startPlayer(kPlayerPort, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"});
    ASSERT_TRUE(player->waitForStdoutCount("Close Thing\n", 15));
    const auto waitingFrom = Clock::now();
    ASSERT_TRUE(player->waitForStderr("performance record"));
    EXPECT_GE(Clock::now() - waitingFrom, 4s);
    EXPECT_TRUE(player->running());
    ASSERT_TRUE(endBySignal(*player, SIGTERM));
    EXPECT_TRUE(portIsFree());
}

}  // namespace
}  // namespace drills
