// Hostile entries in the state directory, against the real programs on the
// simulator: links to devices and terminals, FIFOs, directories, link loops,
// huge files, files named on the command line that are none. For each, the
// program goes on (or ends with its own message for it), stays small and
// quiet on the processor, says so once on standard error, touches nothing
// outside the state directory, and plays normally once the entry is mended,
// with no row lost.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "tests/drills/drill_support.h"

namespace drills {
namespace {

using namespace std::chrono_literals;
using player_e2e::countOf;
using player_e2e::distinctTicks;

constexpr int kHeight = 6;
// Growth of a program's resident memory over its own baseline in the same
// run: a few MiB (sanitizer builds included: ASan's came to 4108 KiB), far
// below the 32 MiB entries the drills use; the absolute figures are bench/'s.
constexpr long kMostGrowthKiB = 6 * 1024;
constexpr double kMostCpuShare = 0.20;
constexpr auto kObservation = 1500ms;

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// A pseudo-terminal of the test's own, standing for somebody's terminal.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        if (const char* name = ::ptsname(master_)) slave_ = name;
        ::chmod(slave_.c_str(), 0666);
    }
    ~Terminal() {
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    [[nodiscard]] int master() const { return master_; }
    [[nodiscard]] const std::string& slave() const { return slave_; }

    // Types `text` as a person at the terminal would.
    bool type(std::string_view text) const {
        return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    int master_ = -1;
    std::string slave_;
};

// A file outside the state directory that a link in it points at: it must
// come out of every case as it went in.
class OutsideFile {
public:
    OutsideFile() { outside_.writeFile("victim", kContent); }
    [[nodiscard]] std::filesystem::path path() const { return outside_.file("victim"); }
    [[nodiscard]] bool untouched() const {
        struct stat info {};
        return outside_.readFile("victim") == kContent && ::stat(path().c_str(), &info) == 0 && info.st_nlink == 1;
    }

private:
    static constexpr std::string_view kContent = "4095 4095 4095 4095 4095 4095 4095 4095 1 1 1 1 1 1 1 1\n";
    test_support::TempStateDir outside_;
};

class HostileEntryDrill : public Drill {
protected:
    void SetUp() override {
        Drill::SetUp();
        // AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB
        // that a playing program fills row by row: growth that is the
        // sanitizer's, not the program's. A small one keeps the measure honest.
        std::string options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        if (options.find("quarantine_size_mb") == std::string::npos) {
            ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "quarantine_size_mb=1").c_str(), 1);
        }
    }

    void startPlaying() {
        writeBitmap(picture);
        ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
        startSimulator(kBridgePort);
        startPlayer(kBridgePort);
        ASSERT_TRUE(sim->waitForPackets(3)) << tail(player->stdoutText());
    }

    // Watches `program` for kObservation: its processor share and its memory
    // growth over `baselineKiB`.
    void expectQuietAndSmall(test_support::ChildProcess& program, long baselineKiB) {
        const double before = program.cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        test_support::waitUntil([&] { return std::chrono::steady_clock::now() - start >= kObservation; },
                                kObservation * 2);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT((program.cpuSeconds() - before) / seconds, kMostCpuShare);
        const long now = residentKiB(program.pid());
        EXPECT_GT(now, 0);
        EXPECT_LT(now - baselineKiB, kMostGrowthKiB) << "resident " << now << " KiB, baseline " << baselineKiB;
    }

    // Puts a link to `target` in place of the entry `name` in one step (a
    // rename), so that a program never sees the entry missing in between: a
    // missing entry is an episode of its own, with its own lines.
    void linkInPlace(std::string_view name, const std::filesystem::path& target) const {
        const std::filesystem::path temporary = dir.file(std::string(name) + ".new");
        std::filesystem::create_symlink(target, temporary);
        std::filesystem::rename(temporary, dir.file(name));
    }

    // The same for a FIFO.
    void fifoInPlace(std::string_view name) const {
        const std::filesystem::path temporary = dir.file(std::string(name) + ".new");
        ASSERT_EQ(::mkfifo(temporary.c_str(), 0666), 0);
        std::filesystem::rename(temporary, dir.file(name));
    }

    void relinkPortToSimulator() { linkInPlace("COM3", sim->slavePath()); }

    [[nodiscard]] PacketList pass() const { return passPackets(picture, distinctTicks()); }

    bmptest::BmpSpec picture = countingBitmap(kHeight);
    OutsideFile outside;
    Terminal terminal;
};

std::size_t linesContaining(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) count += line.find(needle) != std::string::npos ? 1 : 0;
    return count;
}

// ---- the image player -----------------------------------------------------------------

using Step = std::function<void(HostileEntryDrill&)>;

struct PlayerCase {
    std::string name;
    Step spoil;
    Step mend;                 // nothing: the player removed the entry itself
    std::string reason;        // the one standard error line says this
    bool sayErrorOpening = false;  // "Error opening mode.txt" while it lasts
};

void PrintTo(const PlayerCase& testCase, std::ostream* out) { *out << testCase.name; }


class PlayerAgainstHostileEntry : public HostileEntryDrill, public testing::WithParamInterface<PlayerCase> {
public:
    std::filesystem::path at(std::string_view name) const { return dir.file(name); }
    // Both replace what stands at `name` in one step.
    void link(std::string_view name, const std::filesystem::path& target) const { linkInPlace(name, target); }
    void fifo(std::string_view name) const { fifoInPlace(name); }
    void directory(std::string_view name) const { std::filesystem::create_directory(dir.file(name)); }
    void remove(std::string_view name) const { std::filesystem::remove(dir.file(name)); }
    void write(std::string_view name, std::string_view text) const { ASSERT_TRUE(dir.writeFile(name, text)); }
    void relink() { relinkPortToSimulator(); }
    [[nodiscard]] const Terminal& someonesTerminal() const { return terminal; }
    [[nodiscard]] const OutsideFile& outsideFile() const { return outside; }
};

// Casts the fixture the steps get back to the parameterised one that has the helpers.
PlayerAgainstHostileEntry& helpers(HostileEntryDrill& d) { return static_cast<PlayerAgainstHostileEntry&>(d); }

TEST_P(PlayerAgainstHostileEntry, GoesOnSaysSoOnceAndPlaysWhenMended) {
    const PlayerCase& c = GetParam();
    startPlaying();
    const long baseline = residentKiB(player->pid());
    ASSERT_GT(baseline, 0);
    c.spoil(*this);
    ASSERT_TRUE(player->waitForStderr(c.reason)) << player->stderrText() << tail(player->stdoutText());
    expectQuietAndSmall(*player, baseline);
    EXPECT_EQ(linesContaining(player->stderrText(), c.reason), 1U) << player->stderrText();
    if (c.sayErrorOpening) {
        EXPECT_GE(countInPlayerOutput("Error opening mode.txt\n"), 2U);
    }

    if (c.mend) c.mend(*this);
    const std::size_t sent = sim->packetCount();
    ASSERT_TRUE(sim->waitForPackets(sent + 2 * kHeight)) << player->stderrText() << tail(player->stdoutText());
    // A real pattern now goes through as usual.
    const std::array<int, 16> values{4095, 0, 0, 4095, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10};
    write("user.txt", userPatternText(values));
    ASSERT_TRUE(test_support::waitUntil([&] { return !dir.exists("user.txt"); }));
    ASSERT_TRUE(sim->waitForPackets(sim->packetCount() + 19 + kHeight));
    const StreamCheck check = [&] {
        EXPECT_TRUE(quiesce()) << tail(player->stdoutText());
        const PacketList packets = packetsOf(sim->packets(), isPlayerRow);
        EXPECT_EQ(rowsReportedSent(*player), packets.size());
        return checkPlayerStream(packets, {pass()}, {userPatternPackets(values, distinctTicks())});
    }();
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.patterns, std::vector<std::size_t>{0});
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    EXPECT_EQ(linesContaining(player->stderrText(), c.reason), 1U) << player->stderrText();
    EXPECT_TRUE(outside.untouched());
    EXPECT_TRUE(player->running());
}

std::string bigDigits() { return std::string(48 * 1024 * 1024, '9'); }

INSTANTIATE_TEST_SUITE_P(
    Drills, PlayerAgainstHostileEntry,
    testing::Values(
        PlayerCase{"SpeedLinkToDevZero", [](auto& d) { helpers(d).link("COM3.speed", "/dev/zero"); },
                   [](auto& d) { helpers(d).remove("COM3.speed"); }, "COM3.speed: not a regular file (a character device)"},
        PlayerCase{"SpeedFullOfDigits", [](auto& d) { helpers(d).write("COM3.speed", bigDigits()); },
                   [](auto& d) { helpers(d).write("COM3.speed", "115200\n"); }, "unsupported line speed"},
        PlayerCase{"SpeedFifo", [](auto& d) { helpers(d).fifo("COM3.speed"); },
                   [](auto& d) { helpers(d).remove("COM3.speed"); }, "COM3.speed: not a regular file (a FIFO)"},
        PlayerCase{"SpeedDirectory", [](auto& d) { helpers(d).directory("COM3.speed"); },
                   [](auto& d) { helpers(d).remove("COM3.speed"); }, "COM3.speed: not a regular file (a directory)"},
        PlayerCase{"SpeedLinkLoop", [](auto& d) { helpers(d).link("COM3.speed", helpers(d).at("COM3.speed")); },
                   [](auto& d) { helpers(d).remove("COM3.speed"); },
                   "COM3.speed: cannot be opened (Too many levels of symbolic links)"},
        PlayerCase{"ModeLinkToATerminal",
                   [](auto& d) {
                       helpers(d).link("mode.txt", helpers(d).someonesTerminal().slave());
                       ASSERT_TRUE(helpers(d).someonesTerminal().type("0\n"));
                   },
                   [](auto& d) { helpers(d).write("mode.txt", "0\n"); },
                   "mode.txt: not a regular file (a character device)"},
        PlayerCase{"ModeFifo",
                   [](auto& d) { helpers(d).fifo("mode.txt"); },
                   [](auto& d) { helpers(d).write("mode.txt", "0\n"); }, "mode.txt: not a regular file (a FIFO)"},
        PlayerCase{"ModeDirectory",
                   [](auto& d) {
                       helpers(d).remove("mode.txt");
                       helpers(d).directory("mode.txt");
                   },
                   [](auto& d) {
                       helpers(d).remove("mode.txt");
                       helpers(d).write("mode.txt", "0\n");
                   },
                   "mode.txt: not a regular file (a directory)"},
        PlayerCase{"ModeLinkLoop",
                   [](auto& d) {
                       helpers(d).link("mode.txt", helpers(d).at("mode.txt"));
                   },
                   [](auto& d) { helpers(d).write("mode.txt", "0\n"); },
                   "mode.txt: cannot be opened (Too many levels of symbolic links)", true},
        PlayerCase{"UserFifo", [](auto& d) { helpers(d).fifo("user.txt"); }, {},
                   "user.txt: not a regular file (a FIFO)"},
        PlayerCase{"UserDirectory", [](auto& d) { helpers(d).directory("user.txt"); },
                   [](auto& d) { helpers(d).remove("user.txt"); }, "user.txt: not a regular file (a directory)"},
        PlayerCase{"UserLinkToDevZero", [](auto& d) { helpers(d).link("user.txt", "/dev/zero"); }, {},
                   "user.txt: not a regular file (a symbolic link)"},
        PlayerCase{"UserLinkOutside", [](auto& d) { helpers(d).link("user.txt", helpers(d).outsideFile().path()); },
                   {}, "user.txt: not a regular file (a symbolic link)"},
        PlayerCase{"PortLinkToDevTty",
                   [](auto& d) {
                       helpers(d).link("COM3", "/dev/tty");
                   },
                   [](auto& d) { helpers(d).relink(); }, "not a serial port (/dev/tty, /dev/console or /dev/ptmx)"},
        PlayerCase{"PortLinkToDevZero",
                   [](auto& d) {
                       helpers(d).link("COM3", "/dev/zero");
                   },
                   [](auto& d) { helpers(d).relink(); }, "not a serial port (a character device of class \"mem\")"},
        PlayerCase{"PortLinkToSomeonesTerminal",
                   [](auto& d) {
                       helpers(d).link("COM3", "/dev/console");
                   },
                   [](auto& d) { helpers(d).relink(); }, "not a serial port (/dev/tty, /dev/console or /dev/ptmx)"}),
    [](const testing::TestParamInfo<PlayerCase>& param) { return param.param.name; });

TEST_F(HostileEntryDrill, ATerminalAsTheModeFileKeepsWhatIsTypedThere) {
    startPlaying();
    linkInPlace("mode.txt", terminal.slave());
    ASSERT_TRUE(terminal.type("0\n"));
    ASSERT_TRUE(player->waitForStdout("Waiting for Mode 0, current mode: -1\n"));
    EXPECT_EQ(countInPlayerOutput("Error opening mode.txt"), 0U);
    // The line typed is still there for whoever reads that terminal.
    const int reader = ::open(terminal.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    char typed[8] = {};
    EXPECT_EQ(::read(reader, typed, sizeof typed), 2);
    EXPECT_EQ(std::string(typed, 2), "0\n");
    ::close(reader);
}

TEST_F(HostileEntryDrill, AHugeUserPatternIsShownFromItsFirstBytes) {
    startPlaying();
    const long baseline = residentKiB(player->pid());
    const std::array<int, 16> values{4095, 4095, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::string text = userPatternText(values);
    text.resize(32 * 1024 * 1024, ' ');
    ASSERT_TRUE(dir.writeFile("user.txt", text));
    ASSERT_TRUE(player->waitForStderr("user.txt: larger than 65536 bytes"));
    ASSERT_TRUE(test_support::waitUntil([&] { return !dir.exists("user.txt"); }));
    expectQuietAndSmall(*player, baseline);
    ASSERT_TRUE(sim->waitForPackets(sim->packetCount() + kHeight));
    EXPECT_TRUE(quiesce());
    const StreamCheck check = checkPlayerStream(packetsOf(sim->packets(), isPlayerRow), {pass()},
                                                {userPatternPackets(values, distinctTicks())});
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.patterns, std::vector<std::size_t>{0});
    EXPECT_EQ(linesContaining(player->stderrText(), "user.txt: larger than"), 1U);
}

TEST_F(HostileEntryDrill, ASpeedEntryChangingBetweenOpensIsReadOnceAnOpen) {
    // Rewritten by rename between every two opens, valid each time: each open
    // applies what it read, no open sees a half-read entry, nothing is lost.
    startPlaying();
    const std::size_t before = sim->packetCount();
    {
        std::jthread rewriter([&](std::stop_token stop) {
            for (std::size_t i = 0; !stop.stop_requested(); ++i) {
                dir.writeFile("COM3.speed", i % 2 == 0 ? "115200\n" : " 9600 ");
                std::this_thread::sleep_for(3ms);
            }
        });
        ASSERT_TRUE(sim->waitForPackets(before + 3 * kHeight)) << player->stderrText();
    }
    EXPECT_TRUE(quiesce());
    const StreamCheck check = checkPlayerStream(packetsOf(sim->packets(), isPlayerRow), {pass()});
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(player->stderrText(), "");
}

// ---- files named on the command line ----------------------------------------------------

struct CommandLineCase {
    std::string name;
    std::function<std::filesystem::path(const test_support::TempStateDir&)> make;
    bool isConfiguration;
    std::string message;
};

void PrintTo(const CommandLineCase& testCase, std::ostream* out) { *out << testCase.name; }

class NamedFileDrill : public HostileEntryDrill, public testing::WithParamInterface<CommandLineCase> {};

constexpr std::string_view kBitmapCannotOpen =
    "Specified input file could not be opened. Please check the input file name and try again.\n";

TEST_P(NamedFileDrill, EndsWithTheProgramsMessage) {
    const CommandLineCase& c = GetParam();
    writeBitmap(picture);
    const std::filesystem::path named = c.make(dir);
    const std::string config = c.isConfiguration ? named.string() : dir.file("config.txt").string();
    const std::string bitmap = c.isConfiguration ? dir.file("picture.bmp").string() : named.string();
    player = spawn({std::string(test_support::kBitmapPlayerPath), "-c" + config, "-b" + bitmap, "-pCOM99"});
    ASSERT_TRUE(player);
    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1));
    EXPECT_EQ(player->stderrText(), c.message);
    EXPECT_EQ(countInPlayerOutput("Blah"), c.isConfiguration ? 0U : 24U);
}

INSTANTIATE_TEST_SUITE_P(
    Drills, NamedFileDrill,
    testing::Values(
        CommandLineCase{"ConfigurationDirectory",
                        [](const auto& d) {
                            std::filesystem::create_directory(d.file("config.d"));
                            return d.file("config.d");
                        },
                        true,
                        "Specified configuration file could not be opened. Please check the configuration file name "
                        "and try again.\n"},
        CommandLineCase{"BitmapDirectory",
                        [](const auto& d) {
                            std::filesystem::create_directory(d.file("bitmaps"));
                            return d.file("bitmaps");
                        },
                        false, std::string(kBitmapCannotOpen)},
        CommandLineCase{"BitmapDevZero", [](const auto&) { return std::filesystem::path("/dev/zero"); }, false,
                        std::string(kBitmapCannotOpen)},
        CommandLineCase{"BitmapFifo",
                        [](const auto& d) {
                            ::mkfifo(d.file("picture.fifo").c_str(), 0600);
                            return d.file("picture.fifo");
                        },
                        false, std::string(kBitmapCannotOpen)},
        // Headers declaring more than 64 MiB of rows (24 columns: 4 bytes a
        // row, 17 million rows); the file itself is small.
        CommandLineCase{"BitmapDeclaringOver64MiBOfRows",
                        [](const auto& d) {
                            std::filesystem::copy_file(d.file("picture.bmp"), d.file("huge.bmp"));
                            std::fstream file(d.file("huge.bmp"), std::ios::binary | std::ios::in | std::ios::out);
                            const std::int32_t rows = 17'000'000;
                            const std::array<char, 4> height{static_cast<char>(rows & 0xFF),
                                                             static_cast<char>((rows >> 8) & 0xFF),
                                                             static_cast<char>((rows >> 16) & 0xFF),
                                                             static_cast<char>((rows >> 24) & 0xFF)};
                            file.seekp(22);
                            file.write(height.data(), height.size());
                            file.seekp(34);  // image size 0: the rows are counted from width and height
                            file.write("\0\0\0\0", 4);
                            return d.file("huge.bmp");
                        },
                        false, "Specified input file is larger than 64 MiB. Please try another input file.\n"}),
    [](const testing::TestParamInfo<CommandLineCase>& param) { return param.param.name; });

// Only the headers and the rows they declare are read: a valid bitmap with a
// tail of 65 MiB (sparse, never written) plays like the same bitmap without.
TEST_F(HostileEntryDrill, ABitmapWithALongTailPlays) {
    writeBitmap(picture);
    const auto size = std::filesystem::file_size(dir.file("picture.bmp"));
    std::filesystem::resize_file(dir.file("picture.bmp"), size + 65 * 1024 * 1024);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    startSimulator(kPlayerPort);
    startPlayer();
    ASSERT_TRUE(sim->waitForPackets(static_cast<std::size_t>(picture.picture.size()) + 1))
        << tail(player->stdoutText()) << player->stderrText();
    EXPECT_EQ(countInPlayerOutput("larger than 64 MiB"), 0U);
    EXPECT_EQ(player->stderrText(), "");
}

// ---- the MIDI bridge ------------------------------------------------------------------------

class BridgeDrill : public HostileEntryDrill {
protected:
    void startBridgeLive() {
        ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
        startSimulator(kBridgePort);
        startBridge();
    }
};

TEST_F(BridgeDrill, ASpeedDirectoryAtStartUpIsAFailedOpenUntilMended) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    std::filesystem::create_directory(dir.file("COM3.speed"));
    startSimulator(kBridgePort);
    startBridge();
    ASSERT_TRUE(bridge->waitForStdout("Trying Hard!\n"));
    const long baseline = residentKiB(bridge->pid());
    expectQuietAndSmall(*bridge, baseline);
    EXPECT_TRUE(bridge->running());
    const std::size_t said = linesContaining(bridge->stderrText(), "COM3.speed: not a regular file (a directory)");
    // Said when the start-up open failed and when the retry path began (the
    // bridge's start-up open reports on its own); never again while it retries.
    EXPECT_GE(said, 1U);
    EXPECT_LE(said, 2U);
    std::filesystem::remove(dir.file("COM3.speed"));
    ASSERT_TRUE(sim->waitForPackets(3)) << bridge->stderrText() << tail(bridge->stdoutText());
    EXPECT_EQ(linesContaining(bridge->stderrText(), "COM3.speed"), said) << bridge->stderrText();
    EXPECT_EQ(packetsOf(sim->packets(), isBridgeRow).size(), sim->packetCount());
}

TEST_F(BridgeDrill, AModeFifoIsNotLiveModeAndSaysSoOnce) {
    startBridgeLive();
    ASSERT_TRUE(sim->waitForPackets(2));
    const long baseline = residentKiB(bridge->pid());
    // Each entry takes the place of the last in one step: a missing mode file
    // would end the bridge.
    fifoInPlace("mode.txt");
    ASSERT_TRUE(bridge->waitForStderr("mode.txt: not a regular file (a FIFO)"));
    ASSERT_TRUE(test_support::waitUntil([&] { return !sim->hostHoldsPort(); })) << "the port was not released";
    expectQuietAndSmall(*bridge, baseline);
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    const std::size_t sent = sim->packetCount();
    ASSERT_TRUE(sim->waitForPackets(sent + 2)) << bridge->stderrText();
    EXPECT_EQ(linesContaining(bridge->stderrText(), "mode.txt"), 1U) << bridge->stderrText();
}

TEST_F(BridgeDrill, AModeLinkLoopEndsTheBridgeWithItsLine) {
    startBridgeLive();
    ASSERT_TRUE(sim->waitForPackets(1));
    linkInPlace("mode.txt", dir.file("mode.txt"));  // a link to itself, put in place in one step
    const auto exit = bridge->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(-1));
    EXPECT_TRUE(bridge->stdoutText().ends_with("Could not open mode.txt.\n"));
    EXPECT_EQ(linesContaining(bridge->stderrText(), "mode.txt: cannot be opened"), 1U) << bridge->stderrText();
}

// ---- a mode file that cannot be opened, for both programs ---------------------------------

// Each program says so on standard error once, with the reason, on the line
// that mirrors its standard output line. They run as an ordinary user, so that
// a file they may not read is one (root reads every file).
struct UnopenableModeFile {
    std::string name;
    std::function<void(const test_support::TempStateDir&)> make;
    std::string reason;  // after "<state dir>/mode.txt: "
};

void PrintTo(const UnopenableModeFile& testCase, std::ostream* out) { *out << testCase.name; }

class UnopenableModeFileDrill : public HostileEntryDrill, public testing::WithParamInterface<UnopenableModeFile> {
protected:
    void SetUp() override {
        HostileEntryDrill::SetUp();
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        GetParam().make(dir);
        asUser.asOrdinaryUser = true;
    }

    [[nodiscard]] std::string reasonLine(std::string_view mirrored) const {
        return std::string(mirrored) + ": " + dir.file("mode.txt").string() + ": " + GetParam().reason + "\n";
    }

    test_support::SpawnOptions asUser;
};

TEST_P(UnopenableModeFileDrill, ThePlayerSaysWhyOnceWhileItPrintsItsLineEveryPoll) {
    writeBitmap(picture);
    player = spawn({std::string(test_support::kBitmapPlayerPath), "-c" + dir.file("config.txt").string(),
                    "-b" + dir.file("picture.bmp").string(), "-pCOM99"},
                   asUser);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->waitForStdoutCount("Error opening mode.txt\n", 20)) << player->stderrText();
    EXPECT_EQ(player->stderrText(), reasonLine("Error opening mode.txt"));
}

TEST_P(UnopenableModeFileDrill, TheBridgeEndsWithOneLineAndItsReason) {
    ASSERT_EQ(::mkfifo(dir.file("midi0").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.file("midi0").c_str(), 0666), 0);
    bridge = spawn({std::string(test_support::kMidiBridgePath)}, asUser);
    ASSERT_TRUE(bridge);
    const auto exit = bridge->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(255));
    EXPECT_EQ(bridge->stdoutText(), "Could not open mode.txt.\n");
    EXPECT_EQ(bridge->stderrText(), reasonLine("Could not open mode.txt."));
}

INSTANTIATE_TEST_SUITE_P(
    Drills, UnopenableModeFileDrill,
    testing::Values(UnopenableModeFile{"Missing", [](const auto&) {}, "no such file"},
                    UnopenableModeFile{"DanglingLink",
                                       [](const auto& d) {
                                           std::filesystem::create_symlink(d.file("mode.gone"), d.file("mode.txt"));
                                       },
                                       "cannot be opened (a link to nothing)"},
                    UnopenableModeFile{"NotReadableByTheProgram",
                                       [](const auto& d) {
                                           ASSERT_TRUE(d.writeFile("mode.txt", "0\n"));
                                           ASSERT_EQ(::chmod(d.file("mode.txt").c_str(), 0600), 0);
                                       },
                                       "cannot be opened (Permission denied)"}),
    [](const testing::TestParamInfo<UnopenableModeFile>& param) { return param.param.name; });

// A mode file that the programs could read when they started and may read no
// longer (its mode changed while they run) is one they cannot open, exactly as
// at a fresh start: the player's line at every poll and one reason on standard
// error, the bridge's end. As an ordinary user: root reads every file.
class ModeFileMadeUnreadableDrill : public HostileEntryDrill {
protected:
    void SetUp() override {
        HostileEntryDrill::SetUp();
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        asUser.asOrdinaryUser = true;
    }

    void writeReadableMode(std::string_view text) const {
        ASSERT_TRUE(dir.writeFile("mode.txt", text));
        ASSERT_EQ(::chmod(dir.file("mode.txt").c_str(), 0644), 0);
    }

    void makeModeUnreadable() const { ASSERT_EQ(::chmod(dir.file("mode.txt").c_str(), 0), 0); }

    [[nodiscard]] std::string reasonLine(std::string_view mirrored) const {
        return std::string(mirrored) + ": " + dir.file("mode.txt").string() + ": cannot be opened (Permission denied)\n";
    }

    void startBridgeAsUser() {
        ASSERT_EQ(::mkfifo(dir.file("midi0").c_str(), 0666), 0);
        ASSERT_EQ(::chmod(dir.file("midi0").c_str(), 0666), 0);
        bridge = spawn({std::string(test_support::kMidiBridgePath)}, asUser);
        ASSERT_TRUE(bridge);
    }

    void expectTheBridgesEnd() {
        const auto exit = bridge->waitForExit();
        ASSERT_TRUE(exit) << bridge->stderrText();
        EXPECT_TRUE(exit->exitedWith(255));
        EXPECT_TRUE(bridge->stdoutText().ends_with("Could not open mode.txt.\n")) << tail(bridge->stdoutText());
        EXPECT_EQ(linesContaining(bridge->stderrText(), "mode.txt"), 1U) << bridge->stderrText();
        EXPECT_THAT(bridge->stderrText(), testing::HasSubstr(reasonLine("Could not open mode.txt.")));
    }

    // The state the bridge's status entry shows.
    bool waitForBridgeState(std::string_view state) const {
        const std::string field = "\nstate=" + std::string(state) + "\n";
        return test_support::waitUntil(
            [&] { return dir.readFile("midi_bridge.status").value_or("").find(field) != std::string::npos; });
    }

    test_support::SpawnOptions asUser;
};

TEST_F(ModeFileMadeUnreadableDrill, ThePlayerWaitsWithItsLineUntilTheFileIsReadableAgain) {
    writeBitmap(picture);
    writeReadableMode("5\n");
    player = spawn({std::string(test_support::kBitmapPlayerPath), "-c" + dir.file("config.txt").string(),
                    "-b" + dir.file("picture.bmp").string(), "-pCOM99"},
                   asUser);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->waitForStdout("Waiting for Mode 0, current mode: 5\n")) << player->stderrText();
    makeModeUnreadable();
    ASSERT_TRUE(player->waitForStdoutCount("Error opening mode.txt\n", 20)) << player->stderrText();
    EXPECT_EQ(player->stderrText(), reasonLine("Error opening mode.txt"));
    // Mended and set to 0: the player leaves its wait and goes for the port.
    writeReadableMode("0\n");
    ASSERT_TRUE(player->waitForStdout("Couldn't open COM99\n")) << tail(player->stdoutText());
    EXPECT_EQ(linesContaining(player->stderrText(), "mode.txt"), 1U) << player->stderrText();
}

TEST_F(ModeFileMadeUnreadableDrill, TheBridgeWaitingForLiveModeEnds) {
    // Live first (COM3 is missing: its lines show the mode was read), then 0:
    // the entry says so once the bridge has read the file as it is now.
    writeReadableMode("1\n");
    startBridgeAsUser();
    ASSERT_TRUE(bridge->waitForStdout("Trying Hard!\n")) << bridge->stderrText();
    ASSERT_TRUE(waitForBridgeState("device gone")) << bridge->stderrText();
    writeReadableMode("0\n");
    ASSERT_TRUE(waitForBridgeState("waiting for mode 1")) << bridge->stderrText();
    makeModeUnreadable();
    expectTheBridgesEnd();
    EXPECT_EQ(bridge->stdoutText(), "Couldn't open COM3\nTrying Hard!\nCould not open mode.txt.\n");
}

TEST_F(ModeFileMadeUnreadableDrill, TheBridgeRetryingThePortEnds) {
    writeReadableMode("1\n");  // COM3 is missing: the bridge is on the retry path
    startBridgeAsUser();
    ASSERT_TRUE(bridge->waitForStdout("Trying Hard!\n")) << bridge->stderrText();
    makeModeUnreadable();
    expectTheBridgesEnd();
}

TEST_F(BridgeDrill, AMidiEntryLinkedToDevZeroIsAnInputThatCannotBeOpened) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    std::filesystem::create_symlink("/dev/zero", dir.file("midi0"));
    bridge = spawn({std::string(test_support::kMidiBridgePath)});
    ASSERT_TRUE(bridge);
    const auto exit = bridge->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1));
    EXPECT_EQ(bridge->stdoutText(), "PPPCannot open MIDI input port #0.\n");
}

// ---- display_ctl --------------------------------------------------------------------------

TEST_F(HostileEntryDrill, DisplayCtlReadsHostileEntriesWithoutHangingOrGrowing) {
    ASSERT_FALSE(test_support::kDisplayCtlPath.empty());
    std::filesystem::create_symlink("/dev/zero", dir.file("COM3.speed"));
    std::filesystem::create_symlink("/dev/null", dir.file("COM3"));
    ASSERT_EQ(::mkfifo(dir.file("mode.txt").c_str(), 0666), 0);
    auto ports = spawn({std::string(test_support::kDisplayCtlPath), "ports"});
    ASSERT_TRUE(ports);
    const auto portsExit = ports->waitForExit();
    ASSERT_TRUE(portsExit);
    EXPECT_TRUE(portsExit->exitedWith(0)) << ports->stderrText();
    EXPECT_THAT(ports->stdoutText(), testing::HasSubstr("COM3.speed: not a regular file (a character device)"));
    auto mode = spawn({std::string(test_support::kDisplayCtlPath), "mode"});
    ASSERT_TRUE(mode);
    const auto modeExit = mode->waitForExit();
    ASSERT_TRUE(modeExit);
    EXPECT_TRUE(modeExit->exitedWith(0));
    EXPECT_THAT(mode->stdoutText(), testing::StartsWith("not a file: both held ("));
}

// ---- display_sim ---------------------------------------------------------------------------

TEST_F(HostileEntryDrill, TheSimulatorLeavesAnOperatorsPortAloneUnlessForced) {
    ASSERT_FALSE(test_support::kDisplaySimPath.empty());
    std::filesystem::create_symlink("/dev/null", dir.file("COM3"));  // an operator's adapter, say
    auto refused = spawn({std::string(test_support::kDisplaySimPath), "--dir", dir.path().string()});
    ASSERT_TRUE(refused);
    const auto refusedExit = refused->waitForExit();
    ASSERT_TRUE(refusedExit);
    EXPECT_TRUE(refusedExit->exitedWith(1));
    EXPECT_THAT(refused->stderrText(), testing::HasSubstr("not replacing it"));
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("COM3")), "/dev/null");

    auto forced = spawn({std::string(test_support::kDisplaySimPath), "--dir", dir.path().string(), "--force"});
    ASSERT_TRUE(forced);
    ASSERT_TRUE(forced->waitForStderr("port published"));
    EXPECT_TRUE(std::filesystem::read_symlink(dir.file("COM3")).string().starts_with("/dev/pts/"));
    ASSERT_TRUE(forced->sendSignal(SIGINT));
    ASSERT_TRUE(forced->waitForExit());
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("COM3")), "/dev/null");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2U) << "config.txt and COM3 only";
}

// ---- the player on a terminal of its own, as an ordinary user ---------------------------------

// Runs the player as the ordinary user in a session of its own whose controlling
// terminal is `terminal` (its standard streams too), as a person at a
// terminal would.
pid_t startPlayerOnTerminal(const Terminal& terminal, const std::vector<std::string>& argv,
                            const std::filesystem::path& stateDir) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::setsid();
    const int tty = ::open(terminal.slave().c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) ::_exit(120);
    for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
    ::setenv("TESSALINE_DIR", stateDir.c_str(), 1);
    const std::string user = std::to_string(test_support::kOrdinaryUser);
    std::vector<std::string> full{"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> pointers;
    for (std::string& argument : full) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(121);
}

std::string drain(int master) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(master, chunk, sizeof chunk);
        if (count <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(count));
    }
}

TEST_F(HostileEntryDrill, ThePlayersOwnTerminalIsNeverItsPort) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/setpriv"));
    writeBitmap(picture);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    startSimulator(kBridgePort);
    ASSERT_TRUE(dir.remove("COM3"));
    std::filesystem::create_symlink("/dev/tty", dir.file("COM3"));
    // The build tree may be closed to that user: the program runs from a copy.
    test_support::TempStateDir programs;
    std::filesystem::copy_file(std::string(test_support::kBitmapPlayerPath), programs.file("bitmap_player"));
    ::chmod(programs.file("bitmap_player").c_str(), 0755);
    ::chmod(dir.path().c_str(), 0777);
    termios before{};
    ASSERT_EQ(::tcgetattr(terminal.master(), &before), 0);
    const int flags = ::fcntl(terminal.master(), F_GETFL);
    ::fcntl(terminal.master(), F_SETFL, flags | O_NONBLOCK);

    const pid_t child = startPlayerOnTerminal(terminal,
                                              {programs.file("bitmap_player").string(),
                                               "-c" + dir.file("config.txt").string(),
                                               "-b" + dir.file("picture.bmp").string(), "-pCOM3"},
                                              dir.path());
    ASSERT_GT(child, 0);
    std::string seen;
    ASSERT_TRUE(test_support::waitUntil([&] {
        seen += drain(terminal.master());
        return seen.find("not a serial port (/dev/tty, /dev/console or /dev/ptmx)") != std::string::npos;
    })) << seen;
    // Its terminal keeps its settings: still cooked, still echoing, Ctrl+C still a signal.
    termios during{};
    ASSERT_EQ(::tcgetattr(terminal.master(), &during), 0);
    EXPECT_EQ(during.c_lflag, before.c_lflag);
    EXPECT_EQ(during.c_iflag, before.c_iflag);
    EXPECT_EQ(during.c_oflag, before.c_oflag);
    EXPECT_EQ(during.c_cflag, before.c_cflag);

    relinkPortToSimulator();
    ASSERT_TRUE(sim->waitForPackets(kHeight)) << seen + drain(terminal.master());
    ASSERT_TRUE(terminal.type("\x03"));  // Ctrl+C
    int status = 0;
    ASSERT_TRUE(test_support::waitUntil([&] {
        drain(terminal.master());
        return ::waitpid(child, &status, WNOHANG) == child;
    }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal.master(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(linesContaining(seen, "not a serial port"), 1U) << seen;
}

}  // namespace
}  // namespace drills
