// Fault drills on the files around the programs: the mode file deleted,
// emptied, filled with garbage, rewritten many times a second and switched at
// random; user pattern files with garbage or too few numbers, and many of them
// submitted in a burst through display_ctl; the configuration and the bitmap
// replaced by rename while the picture plays.
#include <gmock/gmock.h>

#include <fstream>
#include <random>
#include <span>
#include <stop_token>
#include <thread>

#include "common/player_faults.h"
#include "tests/drills/drill_support.h"

namespace drills {
namespace {

using namespace std::chrono_literals;
using player_e2e::countOf;
using player_e2e::distinctTicks;

constexpr int kHeight = 6;

// Writes `content` over the file in place (truncate, then write), so that a
// reader may see it empty or half written: the way a careless tool writes.
void writeInPlace(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Writes `content` to a fresh temporary name and renames it over `path`: a
// reader sees the old file or the new one, never a mix.
void replaceByRename(const std::filesystem::path& path, std::string_view content, std::size_t serial) {
    std::filesystem::path temporary = path;
    temporary += ".new-" + std::to_string(serial);
    writeInPlace(temporary, content);
    std::filesystem::rename(temporary, path);
}

std::string fileBytes(const bmptest::BmpSpec& shape) {
    const std::vector<std::uint8_t> bytes = bmptest::buildBmp(shape);
    return {bytes.begin(), bytes.end()};
}

class StateFileDrill : public Drill {
protected:
    // Starts playing a counting bitmap on `port` with mode 0 and waits for
    // its first rows. Drills with the bridge play on its port, COM3.
    void startPlaying(std::string_view port = kPlayerPort) {
        writeBitmap(picture);
        ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
        startSimulator(port);
        startPlayer(port);
        ASSERT_TRUE(sim->waitForPackets(3)) << tail(player->stdoutText());
    }

    // Holds the player, then checks that every row it reports sent arrived
    // whole, once and in order, with `patterns` between rows.
    StreamCheck expectNothingLost(const std::vector<PacketList>& bitmaps, const std::vector<PacketList>& patterns = {},
                                  bool patternsInOrder = true) {
        EXPECT_TRUE(quiesce()) << tail(player->stdoutText());
        const PacketList packets = packetsOf(sim->packets(), isPlayerRow);
        const StreamCheck check = checkPlayerStream(packets, bitmaps, patterns, patternsInOrder);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(rowsReportedSent(*player), packets.size());
        EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
        return check;
    }

    [[nodiscard]] PacketList pass() const { return passPackets(picture, distinctTicks()); }

    bmptest::BmpSpec picture = countingBitmap(kHeight);
};

// ---- the mode file --------------------------------------------------------------------------

struct ModeFaultCase {
    std::string name;
    std::optional<std::string> content;  // nullopt: the file is deleted
    int shownMode;                       // what the player's waiting line shows
};

void PrintTo(const ModeFaultCase& testCase, std::ostream* out) { *out << testCase.name; }

class ModeFileFault : public StateFileDrill, public testing::WithParamInterface<ModeFaultCase> {};

TEST_P(ModeFileFault, HoldsThePlayerUntilZeroAndLosesNoRow) {
    // A mode file that is gone, empty or holds no integer reads as -1 (and a
    // missing one is reported): the image player finishes the row under way,
    // then holds the next one, printing its waiting line, and sends nothing
    // until the file says 0 again; then it goes on with exactly that row.
    startPlaying();
    const ModeFaultCase& fault = GetParam();
    if (fault.content) {
        ASSERT_TRUE(dir.writeFile("mode.txt", *fault.content));
    } else {
        ASSERT_TRUE(dir.remove("mode.txt"));
    }
    const std::string waiting = "Waiting for Mode 0, current mode: " + std::to_string(fault.shownMode) + "\n";
    ASSERT_TRUE(player->waitForStdout(waiting));
    const std::size_t held = rowsReportedSent(*player);
    ASSERT_TRUE(sim->waitForPackets(held));
    EXPECT_FALSE(player->waitForStdoutCount("Close Thing\n", rowsReportedSent(*player) + 1, 300ms));
    EXPECT_EQ(sim->packetCount(), held);
    if (!fault.content) {
        EXPECT_GE(countInPlayerOutput("Error opening mode.txt\n"), 2U);
    }

    writeInPlace(dir.file("mode.txt"), "0\n");
    ASSERT_TRUE(sim->waitForPackets(held + kHeight));
    expectNothingLost({pass()});
}

INSTANTIATE_TEST_SUITE_P(
    Drills, ModeFileFault,
    testing::Values(ModeFaultCase{"Deleted", std::nullopt, -1}, ModeFaultCase{"Emptied", "", -1},
                    ModeFaultCase{"BlankLines", " \n\t\n", -1}, ModeFaultCase{"Text", "zero\n", -1},
                    ModeFaultCase{"Binary", std::string("\xFF\x00\x01\x80", 4), -1},
                    ModeFaultCase{"LetterBeforeZero", "x0\n", -1}, ModeFaultCase{"Two", "2\n", 2}),
    [](const testing::TestParamInfo<ModeFaultCase>& param) { return param.param.name; });

TEST_F(StateFileDrill, ModeFileRewrittenManyTimesASecondBetweenZeros) {
    // An operator's tool rewrites the mode file hundreds of times a second,
    // by rename and in place, always with a text that is 0 to the player and
    // not live mode to the bridge. The player keeps playing (a half-written
    // file only makes it wait a poll); no row is lost or sent twice. The
    // bridge never enters live mode and so never sends a row.
    startPlaying(kBridgePort);
    startBridge();
    const std::vector<std::string> zeros{"0", "0\n", " 0\n", "\t0", "00", "+0", "-0", "0 1\n", "0x", "\n0\n"};
    const std::size_t before = sim->packetCount();
    std::atomic<std::size_t> rewrites{0};
    {
        std::jthread writer([&](std::stop_token stop) {
            for (std::size_t i = 0; !stop.stop_requested(); ++i) {
                const std::string& text = zeros[i % zeros.size()];
                if (i % 2 == 0) {
                    replaceByRename(dir.file("mode.txt"), text, i);
                } else {
                    writeInPlace(dir.file("mode.txt"), text);
                }
                rewrites = i + 1;
                std::this_thread::sleep_for(2ms);
            }
        });
        // The storm lasts at least a second and until several passes went out in it.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(test_support::waitUntil([&] {
            return std::chrono::steady_clock::now() - start >= 1s && sim->packetCount() >= before + 3 * kHeight;
        })) << tail(player->stdoutText(), 600) << "\nbridge: " << bridge->stdoutText() << bridge->stderrText()
            << "\nholds " << sim->hostHoldsPort() << " acks " << sim->acksSent() << " opens " << sim->openCount()
            << " packets " << sim->packetCount();
    }
    EXPECT_GE(rewrites.load(), 200U);
    // Whole, so that the hold that follows is the first thing the player reads.
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    expectNothingLost({pass()});
    EXPECT_EQ(countOf(bridge->stdoutText(), "Waiting for ACK"), 0U);
}

TEST_F(StateFileDrill, ModeSwitchedAtRandomBetweenThePrograms) {
    // The mode flips between 0 and 1 at random moments, many times a second.
    // Each program takes the port in its turn and hands it over: every player
    // row arrives once and in order, every bridge row is a whole bridge
    // packet, no packet is cut, and each program's "ACK Received" lines match
    // the packets that arrived from it.
    startPlaying(kBridgePort);
    startBridge();
    ASSERT_TRUE(midi.send(std::array<std::uint8_t, 3>{0x90, 0x3C, 0x64}));
    std::mt19937 random(20240607);  // a fixed seed: the same storm every run
    std::uniform_int_distribution<int> pause(5, 60);
    const auto start = std::chrono::steady_clock::now();
    std::size_t switches = 0;
    while (std::chrono::steady_clock::now() - start < 3s) {
        ASSERT_TRUE(dir.writeFile("mode.txt", switches % 2 == 0 ? "1\n" : "0\n"));
        ++switches;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const std::size_t playerRows = packetsOf(sim->packets(), isPlayerRow).size();
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return packetsOf(sim->packets(), isPlayerRow).size() >= playerRows + kHeight; }))
        << "player:\n" << tail(player->stdoutText()) << "\nbridge:\n" << tail(bridge->stdoutText(), 1500) << "\n" << sim->packetCount() << " "
        << sim->hostHoldsPort() << " " << sim->acksSent() << " " << sim->openCount();

    const StreamCheck check = expectNothingLost({pass()});
    EXPECT_GE(check.bitmapRows, static_cast<std::size_t>(kHeight));
    // The bridge may have written its last row just as the hold began.
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return packetsOf(sim->packets(), isBridgeRow).size() >= rowsReportedSent(*bridge); }));
    const PacketList bridgeRows = packetsOf(sim->packets(), isBridgeRow);
    EXPECT_GE(bridgeRows.size(), 1U);
    EXPECT_EQ(bridgeRows.size() + packetsOf(sim->packets(), isPlayerRow).size(), sim->packetCount());
    EXPECT_EQ(rowsReportedSent(*bridge), bridgeRows.size());
}

// ---- user pattern files ---------------------------------------------------------------------

struct UserFileCase {
    std::string name;
    std::string content;
    std::array<int, 16> shown;  // the numbers the pattern is shown with
};

void PrintTo(const UserFileCase& testCase, std::ostream* out) { *out << testCase.name; }

class UserPatternFile : public StateFileDrill, public testing::WithParamInterface<UserFileCase> {};

TEST_P(UserPatternFile, IsShownOnceWhateverItHolds) {
    // A user pattern file is never rejected: whatever sixteen reads yield
    // (a read that fails repeats the last number, 0 when none was read) is
    // printed, shown once as a framed pattern of 19 rows between two bitmap
    // rows, and the file is deleted; the picture goes on with no row lost.
    startPlaying();
    ASSERT_TRUE(dir.writeFile("user.txt", GetParam().content));
    const PacketList pattern = userPatternPackets(GetParam().shown, distinctTicks());
    ASSERT_TRUE(test_support::waitUntil([&] {
        return checkPlayerStream(packetsOf(sim->packets()), {pass()}, {pattern}).patterns.size() == 1 &&
               !dir.exists("user.txt");
    })) << tail(player->stdoutText());

    const StreamCheck check = expectNothingLost({pass()}, {pattern});
    EXPECT_THAT(check.patterns, testing::ElementsAre(0U));
    std::string gotInts = "Processing user image\n";
    for (const int value : GetParam().shown) gotInts += "Got int: " + std::to_string(value) + "\n";
    EXPECT_THAT(player->stdoutText(), testing::HasSubstr(gotInts));
    EXPECT_EQ(countInPlayerOutput("Got int: "), 16U);
}

std::array<int, 16> repeatedAfter(std::vector<int> first) {
    std::array<int, 16> values{};
    const int last = first.empty() ? 0 : first.back();
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = i < first.size() ? first[i] : last;
    return values;
}

INSTANTIATE_TEST_SUITE_P(
    Drills, UserPatternFile,
    testing::Values(
        UserFileCase{"ThreeNumbers", "5 6 7\n", repeatedAfter({5, 6, 7})},
        UserFileCase{"WordAfterTwo", "4095 2048 three 4\n", repeatedAfter({4095, 2048})},
        UserFileCase{"OnlyText", "hello, display\n", repeatedAfter({})},
        UserFileCase{"Empty", "", repeatedAfter({})},
        UserFileCase{"Binary", std::string("\x01\xFF\xFE\x00\x07", 5), repeatedAfter({})},
        UserFileCase{"TwentyNumbers",
                     "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 4095 4095 4095 4095\n",
                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}),
    [](const testing::TestParamInfo<UserFileCase>& param) { return param.param.name; });

// Five distinct patterns: pattern k lights column k of its first row and
// columns 12 to 12 + k of its last.
std::array<int, 16> burstPattern(std::size_t k) {
    std::array<int, 16> values{};
    values[0] = 1 << k;
    values[15] = (2 << k) - 1;
    return values;
}

std::vector<std::string> patternCommand(std::size_t k) {
    std::vector<std::string> argv{std::string(test_support::kDisplayCtlPath), "pattern", "--wait", "60"};
    for (const int value : burstPattern(k)) argv.push_back(std::to_string(value));
    return argv;
}

class PatternBurst : public StateFileDrill {
protected:
    void SetUp() override {
        StateFileDrill::SetUp();
        ASSERT_FALSE(test_support::kDisplayCtlPath.empty()) << "display_ctl is not part of this build";
        for (std::size_t k = 0; k < kBurst; ++k) patterns.push_back(userPatternPackets(burstPattern(k), distinctTicks()));
    }

    // Waits until all five patterns have been shown and no file is pending.
    [[nodiscard]] bool allShown(bool inOrder) {
        return test_support::waitUntil([&] {
            return checkPlayerStream(packetsOf(sim->packets()), {pass()}, patterns, inOrder).patterns.size() ==
                       kBurst &&
                   !dir.exists("user.txt");
        });
    }

    static constexpr std::size_t kBurst = 5;
    std::vector<PacketList> patterns;
};

TEST_F(PatternBurst, OneAfterAnotherEachIsShownOnceInOrder) {
    // Five patterns submitted one after another through display_ctl in the
    // background, each submission waiting until the player has taken the one
    // before: each framed 19-row sequence arrives once, in the order
    // submitted, between whole bitmap rows.
    startPlaying();
    std::string script;
    for (std::size_t k = 0; k < kBurst; ++k) {
        for (const std::string& word : patternCommand(k)) script += "'" + word + "' ";
        script += "|| exit 1; ";
    }
    const auto submitter = spawn({"/bin/sh", "-c", script});
    ASSERT_TRUE(submitter);
    ASSERT_TRUE(allShown(true)) << submitter->stderrText();
    const auto exit = submitter->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << submitter->stderrText();

    const StreamCheck check = expectNothingLost({pass()}, patterns, true);
    EXPECT_THAT(check.patterns, testing::ElementsAre(0U, 1U, 2U, 3U, 4U));
    EXPECT_EQ(countInPlayerOutput("Got int: "), 16 * kBurst);
}

TEST_F(PatternBurst, AllAtOnceNoneIsLost) {
    // Five display_ctl runs started at the same moment: none replaces a
    // pending pattern, each waits its turn, so every pattern is shown exactly
    // once (in whatever order they got their turn) and none is lost.
    startPlaying();
    std::vector<std::unique_ptr<test_support::ChildProcess>> submitters;
    for (std::size_t k = 0; k < kBurst; ++k) submitters.push_back(spawn(patternCommand(k)));
    ASSERT_TRUE(allShown(false));
    for (const auto& submitter : submitters) {
        ASSERT_TRUE(submitter);
        const auto exit = submitter->waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exitedWith(0)) << submitter->stderrText();
    }

    const StreamCheck check = expectNothingLost({pass()}, patterns, false);
    EXPECT_THAT(check.patterns, testing::UnorderedElementsAre(0U, 1U, 2U, 3U, 4U));
    EXPECT_EQ(countInPlayerOutput("Got int: "), 16 * kBurst);
}

// ---- configuration and bitmap replaced while playing -------------------------------------------

TEST_F(StateFileDrill, ReplacedBitmapIsPlayedFromTheNextPassWithTheFirstOnTimes) {
    // The bitmap and the configuration are replaced by rename while the
    // picture plays. The pass under way finishes with the old picture; the
    // next pass plays the new one, still with the on-times read at start (the
    // configuration is read once). Then the two pictures are swapped many
    // times a second: every pass is one picture, whole, never a mix.
    startPlaying();
    const bmptest::BmpSpec other = countingBitmap(4, common::kColumns - 2);
    const PacketList otherPass = passPackets(other, distinctTicks());
    const std::size_t atRename = sim->packetCount();
    replaceByRename(dir.file("config.txt"), player_e2e::configText(std::vector<unsigned>(common::kColumns, 5000)), 0);
    replaceByRename(dir.file("picture.bmp"), fileBytes(other), 0);

    ASSERT_TRUE(test_support::waitUntil([&] {
        const StreamCheck check = checkPlayerStream(packetsOf(sim->packets()), {pass(), otherPass});
        return !check.ok || (!check.passes.empty() && check.passes.back() == 1);
    })) << tail(player->stdoutText());
    StreamCheck check = checkPlayerStream(packetsOf(sim->packets()), {pass(), otherPass});
    ASSERT_TRUE(check.ok) << check.problem;
    // The old picture is played to the end of the pass under way (or of one
    // more pass, when that one had just opened the file).
    const std::size_t oldPasses = static_cast<std::size_t>(
        std::find(check.passes.begin(), check.passes.end(), 1U) - check.passes.begin());
    EXPECT_LE(oldPasses, (atRename + kHeight - 1) / kHeight + 1);

    {
        std::jthread swapper([&](std::stop_token stop) {
            for (std::size_t i = 1; !stop.stop_requested(); ++i) {
                replaceByRename(dir.file("picture.bmp"), fileBytes(i % 2 == 0 ? other : picture), i);
                std::this_thread::sleep_for(3ms);
            }
        });
        // Until each picture has had several passes of its own in the storm.
        const std::size_t before = check.passes.size();
        ASSERT_TRUE(test_support::waitUntil([&] {
            const StreamCheck now = checkPlayerStream(packetsOf(sim->packets()), {pass(), otherPass});
            const auto stormPasses = std::span(now.passes).subspan(std::min(before, now.passes.size()));
            return !now.ok || (std::count(stormPasses.begin(), stormPasses.end(), 0U) >= 3 &&
                               std::count(stormPasses.begin(), stormPasses.end(), 1U) >= 3);
        }));
    }
    check = expectNothingLost({pass(), otherPass});
    EXPECT_EQ(countInPlayerOutput("Blah "), common::kColumns);  // the configuration was read once
}

TEST_F(StateFileDrill, BrokenBitmapRenamedInEndsThePlayerAfterAWholePass) {
    // A bitmap replaced by one that is too wide is found at the start of the
    // next pass: the pass under way goes out whole, then the player ends with
    // status 1 and its one sentence, having sent no row of the new file.
    startPlaying();
    bmptest::BmpSpec tooWide = countingBitmap(kHeight);
    tooWide.width = static_cast<std::int32_t>(common::kColumns) + 1;
    replaceByRename(dir.file("picture.bmp"), fileBytes(tooWide), 0);

    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1));
    EXPECT_TRUE(player->stderrText().ends_with(std::string(common::faultMessage(common::PlayerFault::bitmapTooWide)) + "\n"))
        << player->stderrText();
    ASSERT_TRUE(sim->waitForPackets(rowsReportedSent(*player)));  // the device may still be reading the last one
    const PacketList packets = packetsOf(sim->packets());
    const StreamCheck check = checkPlayerStream(packets, {pass()});
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_TRUE(check.lastPassWhole);
    EXPECT_EQ(rowsReportedSent(*player), packets.size());
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
}

}  // namespace
}  // namespace drills
