// The mode file and the user pattern file: exact content, atomic placement,
// never replacing a pending pattern.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"
#include "display_ctl/store/state_files.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;
using test_support::waitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Directory order is unspecified, so the names are sorted before tests compare them with
// ElementsAre. Dot files are listed too, which is how a leftover temporary file would show up.
std::vector<std::string> entryNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sixteen numbers, two per line of the file. They cover edge values: 4095 has bits 0 to 11 set, -1
// has every bit set, and 5000 needs more than twelve bits.
constexpr PatternNumbers kPattern{4095, -1, 1, 2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5000, 7};
constexpr const char* kPatternText = "4095 -1\n1 2048\n0 0\n0 0\n0 0\n0 0\n0 0\n5000 7\n";

TEST(AtomicWrite, WritesExactContentReadableByAllGroupWritableAndLeavesNoTemporaryFile) {
    TempStateDir dir;
    // Under umask 022 a file created with 0666 ends up 0644, without group write. The 0664
    // expected below therefore shows that the mode does not depend on the caller's umask. The
    // umask belongs to the whole process, so it is put back afterwards.
    const mode_t before = ::umask(022);  // a login shell's usual umask
    // An older file with other content comes first, so that the write under test has to replace
    // something.
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    ASSERT_TRUE(writeFileAtomically(dir.path(), "mode.txt", "0\n").ok());
    EXPECT_EQ(dir.readFile("mode.txt"), "0\n");
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("mode.txt"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("mode.txt").c_str(), &info), 0);
    ::umask(before);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0664U);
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
    // Each row has 24 columns, twelve for each number with bit 0 leftmost, so 1 and 2048 mark the
    // two ends of the second row. In the last row 5000 is 4096+512+256+128+8: bits 3, 7, 8 and 9
    // show and bit 12 is cut off. The mark in column 12 is bit 0 of the 7 beside it.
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
    // Spaces, tabs and newlines all separate numbers, so the input need not have the eight-line
    // layout that formatUserPattern writes.
    EXPECT_EQ(parsePatternText(" 4095 -1\n1\t2048 0 0 0 0 0 0 0 0 0 0 5000 7\n", error), kPattern);
    EXPECT_EQ(parsePatternText("1 2 3", error), std::nullopt);
    EXPECT_EQ(error, "expected 16 numbers, found 3");
    // A number too many is refused like a number too few, rather than being dropped.
    EXPECT_EQ(parsePatternText("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", error), std::nullopt);
    EXPECT_EQ(error, "expected 16 numbers, found 17");
    // Only decimal integers are taken. The message counts positions from 1, so the last of the
    // sixteen is number 16.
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
    // Giving a file to another user needs root. 65534 is the id that carries the name nobody,
    // which the message is expected to show.
    ASSERT_EQ(::chown(dir.file("user.txt").c_str(), 65534, 65534), 0);
    bool waited = false;
    // Five seconds of waiting are allowed here, so a callback that never ran shows that the
    // refusal came before any wait.
    const SubmitResult result =
        submitUserPattern(dir.path(), kPattern, WaitPolicy{std::chrono::seconds(5)}, [&] { waited = true; });
    EXPECT_EQ(result.outcome, SubmitOutcome::refusedNotRegular);
    EXPECT_FALSE(waited);
    // The text stops before the group's name, because group 65534 is not called the same on every
    // system.
    EXPECT_THAT(result.error, HasSubstr("(owner nobody, group "));
    EXPECT_THAT(result.error, HasSubstr("mode 0600) cannot be read by the image player"));
    EXPECT_THAT(result.error, HasSubstr("chmod g+r " + dir.file("user.txt").string()));
    EXPECT_EQ(dir.readFile("user.txt"), "1 1\n");

    // Readable by anybody: pending as usual.
    ASSERT_EQ(::chmod(dir.file("user.txt").c_str(), 0604), 0);
    // Mode 0604 gives read permission to others though not to the group, and that is enough. The
    // same foreign file now counts as an ordinary pending pattern.
    EXPECT_EQ(submitUserPattern(dir.path(), kPattern, WaitPolicy{std::nullopt}).outcome, SubmitOutcome::refusedPending);
}

TEST(SubmitPattern, NoWaitRefusesAndLeavesThePendingPatternIntact) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("user.txt", "1 1\n"));
    bool waited = false;
    // A policy without a time limit means not waiting at all, rather than waiting for ever.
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
    // A counter instead of a flag, because the callback must run once for the whole wait, however
    // often the file is looked at.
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
    // Atomic because the submitter thread sets it while this thread polls it. The plain result
    // needs no such care, as it is read only after join().
    std::atomic<bool> waiting{false};
    SubmitResult result;
    std::thread submitter([&] {
        result = submitUserPattern(dir.path(), kPattern,
                                   WaitPolicy{std::chrono::seconds{20}, std::chrono::milliseconds{5}},
                                   [&] { waiting = true; });
    });
    // Removing the file before the submitter has seen it would let the pattern go straight in, and
    // the test would pass without any waiting having happened.
    ASSERT_TRUE(waitUntil([&] { return waiting.load(); }));
    // Still the old one while waiting: nothing replaced it.
    EXPECT_EQ(dir.readFile("user.txt"), "1 1\n");
    // What the image player does when it takes the pattern.
    ASSERT_TRUE(dir.remove("user.txt"));
    // Must come before result is read: join() is what makes the other thread's writes visible
    // here.
    submitter.join();
    EXPECT_EQ(result.outcome, SubmitOutcome::submitted);
    EXPECT_EQ(dir.readFile("user.txt"), kPatternText);
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user.txt"));
}

TEST(SubmitPattern, UnwritableDirectoryIsAFailure) {
    TempStateDir dir;
    // With no directory there is no pending pattern either, so the submission gets as far as
    // creating its file and hands on the reason that writeFileAtomically gives.
    const SubmitResult result = submitUserPattern(dir.file("absent"), kPattern, WaitPolicy{});
    EXPECT_EQ(result.outcome, SubmitOutcome::failed);
    EXPECT_EQ(result.error,
              "cannot create a file in " + dir.file("absent").string() + ": No such file or directory");
}

}  // namespace
}  // namespace display_ctl
