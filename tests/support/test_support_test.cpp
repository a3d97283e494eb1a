/*
 * Runs the test helpers against the real file system, /bin/sh and /bin/cat. The directory tests
 * put each object in an inner scope, so that the checks after the closing brace see what its
 * destructor did. The process tests follow one path: spawn, stop at once on a null child, wait for
 * the exit, then compare status and output. Lines that later steps rely on use ASSERT, the others
 * EXPECT.
 */
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

TEST(TempStateDir, WritesReadsAndRemovesFilesAndCleansUp) {
    std::filesystem::path where;
    {
        TempStateDir dir;
        ASSERT_FALSE(dir.path().empty());
        where = dir.path();
        // mkdtemp alone would leave 0700, so this fails if the constructor's chmod is lost.
        EXPECT_EQ(std::filesystem::status(where).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0755));
        EXPECT_FALSE(dir.exists("mode.txt"));
        EXPECT_EQ(dir.readFile("mode.txt"), std::nullopt);
        ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
        // Three bytes with a null in the middle: shows that a second write replaces the first and
        // that content is handled by length, not as a C string.
        ASSERT_TRUE(dir.writeFile("mode.txt", std::string("0\0x", 3)));
        EXPECT_EQ(dir.readFile("mode.txt"), std::string("0\0x", 3));
        // The target does not exist, so a check that followed the link would call the entry
        // absent.
        std::filesystem::create_symlink("/nonexistent/device", dir.file("COM3"));
        EXPECT_TRUE(dir.exists("COM3"));  // a dangling link is an entry
        EXPECT_TRUE(dir.remove("COM3"));
        EXPECT_FALSE(dir.exists("COM3"));
        EXPECT_EQ(dir.env().at("TESSALINE_DIR"), where.string());
    }
    // mode.txt was still inside, so the destructor has to delete the contents along with the
    // directory.
    EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(TempStateDir, AnExportedDirectoryIsThisProcesssStateDirectoryWhileItLives) {
    const char* before = std::getenv("TESSALINE_DIR");
    // Kept as a string of its own, since the test sets and unsets the variable before putting this
    // value back.
    const std::optional<std::string> original = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TESSALINE_DIR", "/nonexistent/outer", 1);
    {
        test_support::TempStateDir outer(test_support::ProcessEnv::exported);
        ASSERT_FALSE(outer.path().empty());
        EXPECT_EQ(std::string(std::getenv("TESSALINE_DIR")), outer.path().string());
        {
            // Built without the export, so the variable must go on naming the outer directory.
            test_support::TempStateDir untouched;
            EXPECT_EQ(std::string(std::getenv("TESSALINE_DIR")), outer.path().string());
        }
    }
    EXPECT_EQ(std::string(std::getenv("TESSALINE_DIR")), "/nonexistent/outer");
    ::unsetenv("TESSALINE_DIR");
    {
        // Exported while the variable is unset: the destructor must unset it again, not leave it
        // behind as an empty string.
        test_support::TempStateDir exported(test_support::ProcessEnv::exported);
    }
    EXPECT_EQ(std::getenv("TESSALINE_DIR"), nullptr);
    if (original) ::setenv("TESSALINE_DIR", original->c_str(), 1);
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitStatus) {
    TempStateDir dir;
    // The shell echoes the variable so that the second output line proves the environment map
    // reached the child.
    auto child = ChildProcess::spawn({"/bin/sh", "-c", "echo one; echo \"$TESSALINE_DIR\"; echo oops >&2; exit 3"},
                                     dir.env());
    ASSERT_NE(child, nullptr);
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exitedWith(3));
    EXPECT_EQ(child->stdoutLines(), (std::vector<std::string>{"one", dir.path().string()}));
    EXPECT_EQ(child->stderrText(), "oops\n");
}

TEST(ChildProcess, ReportsTheSignalThatEndedIt) {
    // exec turns the shell into sleep under the same pid, so the signal ends the sleeper itself
    // and leaves no orphan holding the output pipes.
    auto child = ChildProcess::spawn({"/bin/sh", "-c", "echo ready; exec sleep 60"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForStdout("ready\n"));
    EXPECT_TRUE(child->running());
    EXPECT_LT(child->cpuSeconds(), 5.0);
    ASSERT_TRUE(child->sendSignal(SIGTERM));
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->killedBy(SIGTERM));
    // After the exit has been collected the pid may belong to another process, so sending must be
    // refused.
    EXPECT_FALSE(child->sendSignal(SIGTERM));
}

TEST(ChildProcess, FeedsStandardInputAndCountsOutput) {
    SpawnOptions options;
    options.stdinPipe = true;
    auto child = ChildProcess::spawn({"/bin/cat"}, {}, options);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->writeStdin("x\nx\n"));
    // cat exits only at end of input, so its output is awaited while the pipe is open; closing the
    // pipe afterwards is what lets it end with status 0.
    EXPECT_TRUE(child->waitForStdoutCount("x\n", 2));
    child->closeStdin();
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exitedWith(0));
}

// Lines split across writes and several lines in one read come out whole and
// in order, a last line without its end is held back, and nothing is kept.
TEST(ChildProcess, HandsOverOutputLinesWithoutKeepingThem) {
    // The line callback and the test body both use the vectors, so each takes this lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> readAt;
    SpawnOptions options;
    options.stdoutReader = StdoutReader::handingLines;
    options.onStdoutLine = [&](std::string_view line, std::chrono::steady_clock::time_point at) {
        const std::scoped_lock lock(mutex);
        lines.emplace_back(line);
        readAt.push_back(at);
    };
    options.readPause = 5ms;
    const auto before = std::chrono::steady_clock::now();
    // The first write ends in "tw" and the second, 50 ms later, begins with "o" and a line end,
    // which must join into "two". The line end right after it gives an empty line, and "four"
    // never gets one, so four lines are expected: "one", "two", "" and "three".
    auto child = ChildProcess::spawn(
        {"/bin/sh", "-c", "printf 'one\\ntw'; sleep 0.05; printf 'o\\n\\nthree\\nfour'; echo err >&2"}, {}, options);
    ASSERT_NE(child, nullptr);
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exitedWith(0));
    const std::scoped_lock lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    // The clock was read before the spawn, so no line can carry an earlier time.
    for (const auto at : readAt) EXPECT_GE(at, before);
    // Lines handed to the callback are not collected as text, while standard error still is.
    EXPECT_EQ(child->stdoutText(), "");
    EXPECT_EQ(child->stderrText(), "err\n");
}

TEST(ChildProcess, RunsAsAnOrdinaryUserInAGivenDirectory) {
    TempStateDir dir;
    SpawnOptions options;
    options.workingDirectory = dir.path();
    // id -u shows the switch took effect: the child must report user 65534. The directory's 0755
    // mode is what lets that user into it.
    options.asOrdinaryUser = true;
    auto child = ChildProcess::spawn({"/bin/sh", "-c", "id -u; pwd"}, {}, options);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForExit().has_value());
    EXPECT_EQ(child->stdoutLines(), (std::vector<std::string>{"65534", dir.path().string()}));
}

TEST(ChildProcess, AMissingProgramIsAnError) {
    std::string error;
    // A program that cannot be started must show up in spawn itself, as null with the path in the
    // message, not as a child that exits with a failure.
    EXPECT_EQ(ChildProcess::spawn({"/nonexistent/program"}, {}, {}, &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
    EXPECT_EQ(ChildProcess::spawn({""}, {}, {}, &error), nullptr);
}

TEST(WaitUntil, ReturnsWhenTheConditionHoldsOrTheLimitPasses) {
    int calls = 0;
    // The counter goes 1, 2, 3, so the predicate fails twice and the wait has to poll again before
    // it succeeds.
    EXPECT_TRUE(waitUntil([&] { return ++calls >= 3; }));
    // The short limit matters: with the default one this check would take 20 seconds.
    EXPECT_FALSE(waitUntil([] { return false; }, 10ms));
}

}  // namespace
}  // namespace test_support
