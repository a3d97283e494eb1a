// The Windows programs, run under wine, against the Linux display simulator.
//
// How this works: wine opens \\.\COMn through the link
// $WINEPREFIX/dosdevices/comN, so pointing that link at the simulator's
// pseudo-terminal lets bitmap_player.exe talk to the simulator exactly as the
// Linux build does through <state dir>/COMn. Each player test runs the
// Windows build and then the Linux build against the same device script and
// requires the same packets, byte for byte, and the same output lines (the
// Windows programs end their lines with CR LF, which is dropped before the
// comparison). Under wine there is no MIDI input device, so the bridge's tests
// cover its command line and the failed open.
//
// The tests need TESSALINE_WINDOWS_BUILD (the Windows build tree) and skip
// without it; wine is TESSALINE_WINE or /usr/lib/wine/wine64, and its prefix
// is WINEPREFIX (as wine itself takes it). Each test uses its own COM number,
// so that tests running side by side never share a dosdevices link.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/row_packet.h"
#include "tests/support/player_e2e.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "display_sim/display_simulator.h"

namespace {

namespace fs = std::filesystem;
using player_e2e::OnTimes;

constexpr auto kWineLimit = std::chrono::seconds(60);  // wine may first have to start its server

std::string environmentOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

fs::path windowsBuild() { return environmentOr("TESSALINE_WINDOWS_BUILD", ""); }
std::string wineProgram() { return environmentOr("TESSALINE_WINE", "/usr/lib/wine/wine64"); }
fs::path winePrefix() { return environmentOr("WINEPREFIX", environmentOr("HOME", "/root") + "/.wine"); }

std::string withoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// <prefix>/dosdevices/<com> -> target, removed again when the test ends.
class DosDeviceLink {
public:
    DosDeviceLink(std::string_view comName, const fs::path& target) {
        std::string lower(comName);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        link_ = winePrefix() / "dosdevices" / lower;
        std::error_code ignored;
        fs::remove(link_, ignored);
        fs::create_symlink(target, link_, error_);
    }
    ~DosDeviceLink() {
        std::error_code ignored;
        fs::remove(link_, ignored);
    }
    DosDeviceLink(const DosDeviceLink&) = delete;
    DosDeviceLink& operator=(const DosDeviceLink&) = delete;

    [[nodiscard]] const std::error_code& error() const { return error_; }
    [[nodiscard]] const fs::path& path() const { return link_; }

private:
    fs::path link_;
    std::error_code error_;
};

class WineTest : public testing::Test {
protected:
    void SetUp() override {
        if (windowsBuild().empty()) GTEST_SKIP() << "TESSALINE_WINDOWS_BUILD names no Windows build";
        ASSERT_TRUE(fs::exists(wineProgram())) << wineProgram() << " is missing";
        ASSERT_TRUE(fs::is_directory(winePrefix() / "dosdevices")) << "no wine prefix at " << winePrefix();
        ASSERT_FALSE(dir.path().empty());
    }

    // Runs a Windows program under wine in the state directory, which is
    // also its working directory (Z: is the Linux root in every wine prefix).
    std::unique_ptr<test_support::ChildProcess> runWindows(const fs::path& exe,
                                                           const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{wineProgram(), exe.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto env = dir.env();
        env["TESSALINE_DIR"] = "Z:" + dir.path().string();
        env["WINEDEBUG"] = "-all";
        test_support::SpawnOptions options;
        options.workingDirectory = dir.path();
        std::string error;
        auto child = test_support::ChildProcess::spawn(argv, env, options, &error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    std::unique_ptr<test_support::ChildProcess> runLinux(std::string_view program,
                                                         const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{std::string(program)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test_support::SpawnOptions options;
        options.workingDirectory = dir.path();
        std::string error;
        auto child = test_support::ChildProcess::spawn(argv, dir.env(), options, &error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    test_support::TempStateDir dir;
};

// ---------------------------------------------------------------------------
// The image player

struct PlayerRun {
    std::string output;  // standard output, CR LF turned into LF
    std::vector<common::RowPacketBytes> packets;
    std::optional<test_support::ExitInfo> exit;
};

class WinePlayerTest : public WineTest {
protected:
    void SetUp() override {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(test_support::kBitmapPlayerPath.empty()) << "bitmap_player is not part of this build";
        ASSERT_TRUE(fs::exists(playerExe())) << playerExe() << " is missing";
        ASSERT_TRUE(dir.writeFile("config.txt", player_e2e::configText(player_e2e::distinctMicros())));
    }

    static fs::path playerExe() { return windowsBuild() / "player" / "bitmap_player.exe"; }

    // Starts the simulator on `port` in the state directory. With `record`,
    // the performance record goes out ahead of the ACK that follows the last
    // manual pattern row, so that it waits in the port for the readout.
    void startSimulator(std::string_view port, std::optional<common::performanceData> record = std::nullopt) {
        sim.reset();
        display_sim::SimulatorOptions options;
        options.stateDir = dir.path();
        options.portName = std::string(port);
        options.ackDelay = std::chrono::milliseconds(2);
        options.keepAllPackets = true;  // both runs are compared packet by packet
        options.onPacket = [this, record](const display_sim::ReceivedPacket& packet) {
            auto* simulator = current.load();
            if (simulator != nullptr && record && packet.number == player_e2e::kManualPatternRows) {
                const common::PerformanceRecordBytes bytes = common::packPerformance(*record);
                simulator->setNoise({bytes.begin(), bytes.end()});
            }
        };
        std::string error;
        current = nullptr;
        sim = display_sim::DisplaySimulator::start(std::move(options), &error);
        ASSERT_TRUE(sim) << error;
        current = sim.get();
    }

    std::vector<common::RowPacketBytes> packetBytes(std::size_t count) const {
        std::vector<common::RowPacketBytes> bytes;
        for (const auto& packet : sim->packets()) {
            if (bytes.size() == count) break;
            bytes.push_back(packet.bytes);
        }
        return bytes;
    }

    // Plays `arguments` once through each build against a fresh simulator.
    // With `packetsThenStop`, the player is stopped once that many packets
    // have arrived (playback never ends by itself); otherwise it must end.
    PlayerRun play(bool windows, std::string_view port, const std::vector<std::string>& arguments,
                   std::optional<common::performanceData> record, std::optional<std::size_t> packetsThenStop) {
        PlayerRun run;
        startSimulator(port, record);
        if (HasFatalFailure()) return run;
        std::optional<DosDeviceLink> link;
        if (windows) {
            std::error_code error;
            const fs::path pty = fs::read_symlink(dir.file(port), error);
            EXPECT_FALSE(error) << "the simulator published no link " << dir.file(port);
            link.emplace(port, pty);
            EXPECT_FALSE(link->error()) << "cannot link " << link->path() << ": " << link->error().message();
            if (error || link->error()) return run;
        }
        auto child = windows ? runWindows(playerExe(), arguments)
                             : runLinux(test_support::kBitmapPlayerPath, arguments);
        if (!child) return run;
        if (packetsThenStop) {
            EXPECT_TRUE(sim->waitForPackets(*packetsThenStop, kWineLimit))
                << (windows ? "windows" : "linux") << " build sent " << sim->packetCount() << " packets\n"
                << child->stdoutText() << child->stderrText();
            child->sendSignal(SIGKILL);
            EXPECT_TRUE(child->waitForExit(kWineLimit)) << "the player did not end on SIGKILL";
            run.packets = packetBytes(*packetsThenStop);
        } else {
            run.exit = child->waitForExit(kWineLimit);
            EXPECT_TRUE(run.exit) << (windows ? "windows" : "linux") << " build did not end\n" << child->stderrText();
            run.packets = packetBytes(sim->packetCount());
        }
        run.output = withoutCarriageReturns(child->stdoutText());
        if (packetsThenStop) {
            // Compare complete rows only: the trace of the row that was being
            // sent when the player was stopped may be cut short.
            const std::string_view lastLine = "Close Thing\n";
            const std::size_t cut = run.output.rfind(lastLine);
            run.output = cut == std::string::npos ? std::string() : run.output.substr(0, cut + lastLine.size());
        }
        sim.reset();
        current = nullptr;
        return run;
    }

    std::atomic<display_sim::DisplaySimulator*> current{nullptr};
    std::unique_ptr<display_sim::DisplaySimulator> sim;
};

TEST_F(WinePlayerTest, ManualPatternSendsTheSamePacketsAndLinesAsTheLinuxBuild) {
    const std::array<int, 16> values{4095, 0, 1, 2048, 0, 4095, 0x555, 0xAAA, 7, 0, 0, 0, 0, 0, 1, 1};
    std::vector<std::string> arguments{"-cconfig.txt", "-pCOM3"};
    for (const int value : values) arguments.push_back(std::to_string(value));
    const common::performanceData record{1000, 400, {0, 0}};

    const PlayerRun windowsRun = play(true, "COM3", arguments, record, std::nullopt);
    ASSERT_FALSE(HasFailure());
    const PlayerRun linuxRun = play(false, "COM3", arguments, record, std::nullopt);
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(windowsRun.exit && windowsRun.exit->exitedWith(0)) << windowsRun.output;
    ASSERT_TRUE(linuxRun.exit && linuxRun.exit->exitedWith(0)) << linuxRun.output;

    std::vector<common::RowPacketBytes> expected;
    for (const OnTimes& row : player_e2e::framedRows(values, player_e2e::distinctTicks(), false)) {
        expected.push_back(player_e2e::playerPacket(row));
    }
    EXPECT_EQ(windowsRun.packets, expected);
    EXPECT_EQ(windowsRun.packets, linuxRun.packets);

    EXPECT_EQ(windowsRun.output, linuxRun.output);
    const auto lines = test_support::completeLines(windowsRun.output);
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], "pData.num_loops = 1000    pData.fifty_micros = 400   Rate: 2.500000");
    EXPECT_EQ(lines.back(), "");
}

TEST_F(WinePlayerTest, BitmapPlaybackSendsTheSamePacketsAndLinesAsTheLinuxBuild) {
    bmptest::BmpSpec shape;
    shape.picture = {
        "#......................#", ".#....................#.", "..#..................#..", "########################",
        "#.#.#.#.#.#.#.#.#.#.#.#.", "........................", "............############", "###.....................",
    };
    bmptest::writeBmpFile(dir.file("picture.bmp"), shape);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const std::vector<std::string> arguments{"-cconfig.txt", "-bpicture.bmp", "-pCOM4"};
    constexpr std::size_t kTwoPasses = 16;

    const PlayerRun windowsRun = play(true, "COM4", arguments, std::nullopt, kTwoPasses);
    ASSERT_FALSE(HasFailure());
    const PlayerRun linuxRun = play(false, "COM4", arguments, std::nullopt, kTwoPasses);
    ASSERT_FALSE(HasFailure());

    // Top picture row first, a lit column at its configured on-time.
    std::vector<common::RowPacketBytes> expected;
    const OnTimes ticks = player_e2e::distinctTicks();
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& pictureRow : shape.picture) {
            OnTimes row{};
            for (std::size_t c = 0; c < common::kColumns; ++c) row[c] = pictureRow[c] == '#' ? ticks[c] : 0;
            expected.push_back(player_e2e::playerPacket(row));
        }
    }
    EXPECT_EQ(windowsRun.packets, expected);
    EXPECT_EQ(windowsRun.packets, linuxRun.packets);

    // Standard output goes out line by line, so every row whose packet has
    // arrived has its trace out (the last one perhaps but for its
    // "Close Thing"), pipe or not. The shorter of the two traces (each was
    // stopped at its own point) is the start of the other.
    EXPECT_GE(player_e2e::countOf(windowsRun.output, "Close Thing\n"), kTwoPasses - 1) << windowsRun.output;
    EXPECT_GE(player_e2e::countOf(linuxRun.output, "Close Thing\n"), kTwoPasses - 1) << linuxRun.output;
    const std::string& shorter = windowsRun.output.size() <= linuxRun.output.size() ? windowsRun.output : linuxRun.output;
    const std::string& longer = windowsRun.output.size() <= linuxRun.output.size() ? linuxRun.output : windowsRun.output;
    EXPECT_EQ(longer.substr(0, shorter.size()), shorter);
}

TEST_F(WinePlayerTest, RetriesAPortThatIsMissingUntilItAppears) {
    // COM99: with no link in dosdevices, wine's own fallback would be
    // /dev/ttyS98, which does not exist, so the open fails.
    const std::array<int, 16> values{1, 2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::string> arguments{"-cconfig.txt", "-pCOM99"};
    for (const int value : values) arguments.push_back(std::to_string(value));
    startSimulator("COM99", common::performanceData{1000, 400, {0, 0}});
    ASSERT_FALSE(HasFatalFailure());
    std::error_code ignored;
    fs::remove(winePrefix() / "dosdevices" / "com99", ignored);

    auto player = runWindows(playerExe(), arguments);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->waitForStdout("Trying Hard!", kWineLimit)) << player->stdoutText() << player->stderrText();
    EXPECT_EQ(sim->packetCount(), 0U);

    std::error_code error;
    const fs::path pty = fs::read_symlink(dir.file("COM99"), error);
    ASSERT_FALSE(error) << "the simulator published no link";
    const DosDeviceLink link("COM99", pty);
    ASSERT_FALSE(link.error()) << link.error().message();

    const auto exit = player->waitForExit(kWineLimit);
    ASSERT_TRUE(exit && exit->exitedWith(0)) << player->stdoutText() << player->stderrText();
    std::vector<common::RowPacketBytes> expected;
    for (const OnTimes& row : player_e2e::framedRows(values, player_e2e::distinctTicks(), false)) {
        expected.push_back(player_e2e::playerPacket(row));
    }
    EXPECT_EQ(packetBytes(expected.size() + 1), expected);

    // The retry loop reports once, however long the port stays away.
    const std::string output = withoutCarriageReturns(player->stdoutText());
    EXPECT_EQ(player_e2e::countOf(output, "Couldn't open COM99\n"), 1U) << output;
    EXPECT_EQ(player_e2e::countOf(output, "Trying Hard!\n"), 1U) << output;
    EXPECT_NE(output.find("Open Thing\nCouldn't open COM99\nTrying Hard!\nWaiting for ACK\n"), std::string::npos)
        << output;
}

// ---------------------------------------------------------------------------
// The MIDI bridge: command line and failed open

struct BridgeCase {
    const char* label;
    std::vector<std::string> arguments;
    const char* expectedLine;  // nullptr: the usage line
};

void PrintTo(const BridgeCase& c, std::ostream* out) { *out << c.label; }

class WineBridgeTest : public WineTest, public testing::WithParamInterface<BridgeCase> {
protected:
    static fs::path bridgeExe() { return windowsBuild() / "midi_bridge" / "midi_bridge.exe"; }
};

TEST_P(WineBridgeTest, PrintsOneLineAndEndsWithStatusOne) {
    ASSERT_TRUE(fs::exists(bridgeExe())) << bridgeExe() << " is missing";
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const BridgeCase& c = GetParam();
    auto bridge = runWindows(bridgeExe(), c.arguments);
    ASSERT_TRUE(bridge);
    const auto exit = bridge->waitForExit(kWineLimit);
    ASSERT_TRUE(exit) << "the bridge did not end";
    EXPECT_TRUE(exit->exitedWith(1)) << bridge->stdoutText() << bridge->stderrText();
    const auto lines = test_support::completeLines(withoutCarriageReturns(bridge->stdoutText()));
    ASSERT_EQ(lines.size(), 1U) << bridge->stdoutText();
    if (c.expectedLine != nullptr) {
        EXPECT_EQ(lines[0], c.expectedLine);
    } else {
        // wine hands the program its path as a DOS path on drive Z: (the Linux root).
        std::string programName = "Z:" + bridgeExe().string();
        std::replace(programName.begin(), programName.end(), '/', '\\');
        EXPECT_EQ(lines[0], "Usage: " + programName + " [--in <n>] ...");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLineAndOpen, WineBridgeTest,
    testing::Values(BridgeCase{"NoPortOpensPortZero", {}, "PPPCannot open MIDI input port #0."},
                    BridgeCase{"LastPortIsOpenedFirst", {"--in", "2", "--in", "5"}, "PPPCannot open MIDI input port #5."},
                    BridgeCase{"LoneInFallsBackToPortZero", {"--in"}, "PPPCannot open MIDI input port #0."},
                    BridgeCase{"NonNumberStopsTheScan", {"--in", "3", "--in", "x"}, "PPPCannot open MIDI input port #3."},
                    BridgeCase{"UnknownArgumentPrintsUsage", {"-x"}, nullptr},
                    BridgeCase{"StrayArgumentPrintsUsage", {"--in", "2", "x"}, nullptr}),
    [](const testing::TestParamInfo<BridgeCase>& testCase) { return testCase.param.label; });

}  // namespace
