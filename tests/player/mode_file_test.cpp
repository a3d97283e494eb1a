// The mode file read through the state directory (TESSALINE_DIR).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/console_output.h"
#include "player/mode.h"
#include "tests/player/mode_cases.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_state_dir.h"

namespace player {
namespace {

// Each test gets its own state directory through TESSALINE_DIR.
class ModeFile : public testing::TestWithParam<ModeCase> {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    test_support::TempStateDir dir{test_support::ProcessEnv::exported};
};

TEST_P(ModeFile, ReadsTheLeadingInteger) {
    ASSERT_TRUE(dir.writeFile("mode.txt", GetParam().content));
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(getMode(), GetParam().mode);
    EXPECT_EQ(capturedOutput.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Player, ModeFile, testing::ValuesIn(modeTextCases()),
                         [](const testing::TestParamInfo<ModeCase>& param) { return param.param.name; });

// A FIFO put where the file belongs must not hold the player until somebody
// writes to it: it reads as an empty file.
TEST_F(ModeFile, FifoInPlaceOfTheFileReadsAsEmpty) {
    ASSERT_EQ(::mkfifo((dir.path() / "mode.txt").c_str(), 0600), 0);
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(getMode(), -1);
    EXPECT_EQ(capturedOutput.text(), "");
}

TEST_F(ModeFile, MissingFileReadsMinusOneAndSaysSo) {
    platform::OutputCapture capturedOutput;
    EXPECT_EQ(getMode(), -1);
    EXPECT_EQ(getMode(), -1);
    EXPECT_EQ(capturedOutput.text(), "Error opening mode.txt\nError opening mode.txt\n");
}

TEST_F(ModeFile, MissingFileInTheProgressWaitPrintsTheErrorTwiceThenMinusOne) {
    int pauses = 0;
    platform::OutputCapture capturedOutput;
    waitForModeZeroWithProgress(getMode, [&] {
        if (++pauses == 1) {
            ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
        }
    });
    EXPECT_EQ(capturedOutput.text(),
              "Error opening mode.txt\nError opening mode.txt\nWaiting for Mode 0, current mode: -1\n");
    EXPECT_EQ(pauses, 1);
}

// Entries that are not what they should be: never opened, never blocking, one
// line on standard error however often they are polled.
struct BadModeEntry {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    int mode;
    bool saysErrorOpening;  // "cannot be opened": as a missing file
    const char* reason;
};

class BadModeFile : public testing::TestWithParam<BadModeEntry> {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    test_support::TempStateDir dir{test_support::ProcessEnv::exported};
};

TEST_P(BadModeFile, ReadsAsTheTableSaysWithOneLineOnStandardError) {
    const std::filesystem::path path = dir.path() / "mode.txt";
    GetParam().make(path);
    platform::OutputCapture capturedOutput;
    test_support::StderrCapture capturedErrors;
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(getMode(), GetParam().mode);
    const std::string err = capturedErrors.text();
    EXPECT_EQ(capturedOutput.text(),
              GetParam().saysErrorOpening ? "Error opening mode.txt\nError opening mode.txt\nError opening mode.txt\n"
                                          : "");
    // A file that cannot be opened says so once, with the reason, on the
    // line that mirrors "Error opening mode.txt".
    const std::string prefix = GetParam().saysErrorOpening ? "Error opening mode.txt: " : "";
    EXPECT_EQ(err, prefix + path.string() + ": " + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Player, BadModeFile,
    testing::Values(
        BadModeEntry{"Fifo", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }, -1, false,
                     "not a regular file (a FIFO)"},
        BadModeEntry{"Directory", [](const auto& p) { std::filesystem::create_directory(p); }, -1, false,
                     "not a regular file (a directory)"},
        BadModeEntry{"LinkToATerminal", [](const auto& p) { std::filesystem::create_symlink("/dev/tty", p); }, -1,
                     false, "not a regular file (a character device)"},
        BadModeEntry{"DanglingLink", [](const auto& p) { std::filesystem::create_symlink(p.string() + ".gone", p); },
                     -1, true, "cannot be opened (a link to nothing)"},
        BadModeEntry{"LinkLoop", [](const auto& p) { std::filesystem::create_symlink(p, p); }, -1, true,
                     "cannot be opened (Too many levels of symbolic links)"},
        BadModeEntry{"Huge",
                     [](const auto& p) {
                         std::ofstream(p) << "0" << std::string(100000, ' ');
                     },
                     0, false, "larger than 256 bytes; only the first 256 are read"}),
    [](const testing::TestParamInfo<BadModeEntry>& param) { return param.param.name; });

}  // namespace
}  // namespace player
