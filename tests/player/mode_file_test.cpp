// The mode file read through the state directory (TESSALINE_DIR).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/console_output.h"
#include "player/mode.h"
#include "tests/player/mode_cases.h"
#include "tests/support/temp_state_dir.h"

namespace {

// Each test gets its own state directory through TESSALINE_DIR.
class ModeFile : public testing::TestWithParam<ModeCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(::setenv("TESSALINE_DIR", dir.path().c_str(), 1), 0);
    }
    void TearDown() override { ::unsetenv("TESSALINE_DIR"); }

    test_support::TempStateDir dir;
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

}  // namespace
