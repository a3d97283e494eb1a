// The mode file and the user pattern file: exact content, atomic placement,
// never replacing a pending pattern, and the mode as the programs read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"
#include "display_ctl/state_files.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;
using test_support::waitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> entryNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr PatternNumbers kPattern{4095, -1, 1, 2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5000, 7};
constexpr const char* kPatternText = "4095 -1\n1 2048\n0 0\n0 0\n0 0\n0 0\n0 0\n5000 7\n";

TEST(AtomicWrite, WritesExactContentReadableByAllAndLeavesNoTemporaryFile) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    ASSERT_TRUE(writeFileAtomically(dir.path(), "mode.txt", "0\n").ok());
    EXPECT_EQ(dir.readFile("mode.txt"), "0\n");
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("mode.txt"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("mode.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644U);
}

TEST(AtomicWrite, MissingDirectoryIsAFailureWithTheReason) {
    TempStateDir dir;
    const Status status = writeFileAtomically(dir.file("absent"), "mode.txt", "0\n");
    EXPECT_EQ(status.error, "cannot create a file in " + dir.file("absent").string() + ": No such file or directory");
}

TEST(UserPatternFile, TwoNumbersPerLineEightLines) {
    EXPECT_EQ(formatUserPattern(kPattern), kPatternText);
}

TEST(UserPatternFile, RenderShowsBitsZeroToElevenOfEachHalf) {
    const std::string picture = renderUserPattern(kPattern);
    EXPECT_EQ(picture,
              "########################\n"
              "#......................#\n"
              "........................\n"
              "........................\n"
              "........................\n"
              "........................\n"
              "........................\n"
              "...#...###..###.........\n");
}

TEST(UserPatternFile, ParsesSixteenNumbersFromText) {
    std::string error;
    EXPECT_EQ(parsePatternText(" 4095 -1\n1\t2048 0 0 0 0 0 0 0 0 0 0 5000 7\n", error), kPattern);
    EXPECT_EQ(parsePatternText("1 2 3", error), std::nullopt);
    EXPECT_EQ(error, "expected 16 numbers, found 3");
    EXPECT_EQ(parsePatternText("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", error), std::nullopt);
    EXPECT_EQ(error, "expected 16 numbers, found 17");
    EXPECT_EQ(parsePatternText("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 0x10", error), std::nullopt);
    EXPECT_EQ(error, "number 16 '0x10' is not an integer");
}

TEST(SubmitPattern, PlacesTheFileWhenNonePending) {
    TempStateDir dir;
    const SubmitResult result = submitUserPattern(dir.path(), kPattern, WaitPolicy{std::nullopt});
    EXPECT_EQ(result.outcome, SubmitOutcome::submitted);
    EXPECT_EQ(dir.readFile("user.txt"), kPatternText);
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user.txt"));
}

// The image player runs as the state directory's owner and group: a pattern
// another user owns with mode 0600 is one it may not read. It is refused at
// once (not waited for), naming the owner, the mode and the fix.
TEST(SubmitPattern, APatternThePlayerMayNotReadIsRefusedAtOnceWithItsOwnerModeAndFix) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("user.txt", "1 1\n"));
    ASSERT_EQ(::chmod(dir.file("user.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chown(dir.file("user.txt").c_str(), 65534, 65534), 0);
    bool waited = false;
    const SubmitResult result =
        submitUserPattern(dir.path(), kPattern, WaitPolicy{std::chrono::seconds(5)}, [&] { waited = true; });
    EXPECT_EQ(result.outcome, SubmitOutcome::refusedNotRegular);
    EXPECT_FALSE(waited);
    EXPECT_THAT(result.error, HasSubstr("(owner nobody, group "));
    EXPECT_THAT(result.error, HasSubstr("mode 0600) cannot be read by the image player"));
    EXPECT_THAT(result.error, HasSubstr("chmod g+r " + dir.file("user.txt").string()));
    EXPECT_EQ(dir.readFile("user.txt"), "1 1\n");

    // Readable by anybody: pending as usual.
    ASSERT_EQ(::chmod(dir.file("user.txt").c_str(), 0604), 0);
    EXPECT_EQ(submitUserPattern(dir.path(), kPattern, WaitPolicy{std::nullopt}).outcome, SubmitOutcome::refusedPending);
}

TEST(SubmitPattern, NoWaitRefusesAndLeavesThePendingPatternIntact) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("user.txt", "1 1\n"));
    bool waited = false;
    const SubmitResult result =
        submitUserPattern(dir.path(), kPattern, WaitPolicy{std::nullopt}, [&] { waited = true; });
    EXPECT_EQ(result.outcome, SubmitOutcome::refusedPending);
    EXPECT_FALSE(waited);
    EXPECT_EQ(dir.readFile("user.txt"), "1 1\n");
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user.txt"));
}

TEST(SubmitPattern, TimesOutWhenThePendingPatternIsNotTaken) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("user.txt", "1 1\n"));
    int announcements = 0;
    const SubmitResult result = submitUserPattern(
        dir.path(), kPattern, WaitPolicy{std::chrono::milliseconds{100}, std::chrono::milliseconds{5}},
        [&] { ++announcements; });
    EXPECT_EQ(result.outcome, SubmitOutcome::timedOut);
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(dir.readFile("user.txt"), "1 1\n");
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user.txt"));
}

TEST(SubmitPattern, WaitsUntilThePendingPatternIsTakenThenPlacesItsOwn) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("user.txt", "1 1\n"));
    std::atomic<bool> waiting{false};
    SubmitResult result;
    std::thread submitter([&] {
        result = submitUserPattern(dir.path(), kPattern,
                                   WaitPolicy{std::chrono::seconds{20}, std::chrono::milliseconds{5}},
                                   [&] { waiting = true; });
    });
    ASSERT_TRUE(waitUntil([&] { return waiting.load(); }));
    // Still the old one while waiting: nothing replaced it.
    EXPECT_EQ(dir.readFile("user.txt"), "1 1\n");
    // What the image player does when it takes the pattern.
    ASSERT_TRUE(dir.remove("user.txt"));
    submitter.join();
    EXPECT_EQ(result.outcome, SubmitOutcome::submitted);
    EXPECT_EQ(dir.readFile("user.txt"), kPatternText);
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user.txt"));
}

TEST(SubmitPattern, UnwritableDirectoryIsAFailure) {
    TempStateDir dir;
    const SubmitResult result = submitUserPattern(dir.file("absent"), kPattern, WaitPolicy{});
    EXPECT_EQ(result.outcome, SubmitOutcome::failed);
    EXPECT_EQ(result.error,
              "cannot create a file in " + dir.file("absent").string() + ": No such file or directory");
}

struct ModeCase {
    std::string name;
    std::string content;
    ModeFileState state;
    int playerMode;
    bool bridgeLive;
    std::string description;
};

class ModeContent : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeContent, ReadsAsBothProgramsDo) {
    const ModeCase& c = GetParam();
    const ModeReading reading = interpretModeContent(c.content);
    EXPECT_EQ(reading.state, c.state);
    EXPECT_EQ(reading.playerMode, c.playerMode);
    EXPECT_EQ(reading.bridgeLive, c.bridgeLive);
    EXPECT_EQ(describeMode(reading, "/s/mode.txt"), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModeContent,
    ::testing::Values(
        ModeCase{"Zero", "0\n", ModeFileState::integer, 0, false, "0: image player"},
        ModeCase{"ZeroWithoutLineEnd", "0", ModeFileState::integer, 0, false, "0: image player"},
        ModeCase{"One", "1\n", ModeFileState::integer, 1, true, "1: live (MIDI bridge)"},
        ModeCase{"Ten", "10", ModeFileState::integer, 10, true, "10: live (MIDI bridge)"},
        ModeCase{"Two", "2\n", ModeFileState::integer, 2, false, "2: both held"},
        ModeCase{"MinusOne", "-1\n", ModeFileState::integer, -1, false, "-1: both held"},
        ModeCase{"SpaceThenOne", " 1\n", ModeFileState::integer, 1, false,
                 "1: both held (the MIDI bridge reads only the first character, which is not '1')"},
        ModeCase{"SpaceThenZero", "  0 junk", ModeFileState::integer, 0, false, "0: image player"},
        ModeCase{"Empty", "", ModeFileState::noInteger, -1, false,
                 "unreadable content: both held (no integer in /s/mode.txt; the image player reads -1)"},
        ModeCase{"Text", "live\n", ModeFileState::noInteger, -1, false,
                 "unreadable content: both held (no integer in /s/mode.txt; the image player reads -1)"},
        ModeCase{"OneOverflowing", "11111111111111", ModeFileState::noInteger, -1, true,
                 "unreadable content: live (MIDI bridge) (the image player reads -1)"}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(ModeFile, MissingAndUnreadableFiles) {
    TempStateDir dir;
    const fs::path path = dir.file("mode.txt");
    const ModeReading missing = readModeFile(path);
    EXPECT_EQ(missing.state, ModeFileState::missing);
    EXPECT_EQ(describeMode(missing, path), "missing file: both held (" + path.string() +
                                               " does not exist; the image player waits and the MIDI bridge stops)");

    // A link to nothing cannot be opened: as a missing file for both programs.
    fs::create_symlink(dir.file("gone"), path);
    const ModeReading unreadable = readModeFile(path);
    EXPECT_EQ(unreadable.state, ModeFileState::unopenable);
    EXPECT_EQ(describeMode(unreadable, path),
              "unreadable file: both held (" + path.string() +
                  ": cannot be opened (a link to nothing); the image player waits and the MIDI bridge stops)");
    fs::remove(path);

    // A directory or a FIFO in its place is never opened: it reads as empty.
    for (const bool fifo : {false, true}) {
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_directory(path);
        }
        const ModeReading notAFile = readModeFile(path);
        EXPECT_EQ(notAFile.state, ModeFileState::notRegular);
        EXPECT_EQ(notAFile.playerMode, -1);
        EXPECT_FALSE(notAFile.bridgeLive);
        EXPECT_EQ(describeMode(notAFile, path),
                  "not a file: both held (" + path.string() + ": not a regular file (" +
                      (fifo ? "a FIFO" : "a directory") +
                      "); it is never opened and reads as empty: the image player reads -1, the MIDI bridge is "
                      "not live)");
        fs::remove(path);
    }

    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    const ModeReading live = readModeFile(path);
    EXPECT_EQ(live.state, ModeFileState::integer);
    EXPECT_EQ(live.playerMode, 1);
    EXPECT_TRUE(live.bridgeLive);
}

}  // namespace
}  // namespace display_ctl
