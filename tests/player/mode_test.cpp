#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>

#include "player/mode.h"
#include "tests/support/temp_state_dir.h"

namespace {

struct ModeCase {
    std::string name;
    std::string content;
    int mode;
};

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
    testing::internal::CaptureStdout();
    EXPECT_EQ(getMode(), GetParam().mode);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Player, ModeFile,
                         testing::Values(ModeCase{"Zero", "0", 0}, ModeCase{"ZeroAndLineEnd", "0\n", 0},
                                         ModeCase{"Live", "1\n", 1}, ModeCase{"Two", "2\n", 2},
                                         ModeCase{"Ten", "10\n", 10}, ModeCase{"LeadingBlanks", "  \n 0\n", 0},
                                         ModeCase{"Negative", "-3", -3}, ModeCase{"Empty", "", -1},
                                         ModeCase{"Text", "live\n", -1}, ModeCase{"Binary", std::string("\0\x01", 2), -1},
                                         ModeCase{"TooLarge", "99999999999\n", -1},
                                         ModeCase{"NumberThenText", "0abc", 0}),
                         [](const testing::TestParamInfo<ModeCase>& param) { return param.param.name; });

TEST_F(ModeFile, MissingFileReadsMinusOneAndSaysSo) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(getMode(), -1);
    EXPECT_EQ(getMode(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening mode.txt\nError opening mode.txt\n");
}

// A scripted mode file: each poll takes the next value, the last one repeats.
class ScriptedModes {
public:
    explicit ScriptedModes(std::deque<int> modes) : modes_(std::move(modes)) {}
    int operator()() {
        ++polls;
        const int mode = modes_.front();
        if (modes_.size() > 1) modes_.pop_front();
        return mode;
    }
    int polls = 0;

private:
    std::deque<int> modes_;
};

TEST(ModeWait, QuietWaitPollsUntilZeroAndPausesBetween) {
    ScriptedModes modes({5, 1, -1, 0});
    int pauses = 0;
    testing::internal::CaptureStdout();
    waitForModeZero(std::ref(modes), [&] { ++pauses; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(modes.polls, 4);
    EXPECT_EQ(pauses, 3);
}

TEST(ModeWait, ZeroAtOncePrintsNothingAndNeverPauses) {
    ScriptedModes modes({0});
    int pauses = 0;
    testing::internal::CaptureStdout();
    waitForModeZeroWithProgress(std::ref(modes), [&] { ++pauses; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(modes.polls, 1);
    EXPECT_EQ(pauses, 0);
}

TEST(ModeWait, ProgressAtTheFirstPollThatIsNotZeroThenEvery500) {
    // 1001 polls of mode 5, then 0. Messages come with polls 1, 501 and 1001,
    // each reading the mode once more for the value it shows.
    std::deque<int> script;
    for (int poll = 1; poll <= 1001; ++poll) {
        script.push_back(5);
        if (poll % 500 == 1) script.push_back(7);  // the message's own read
    }
    script.push_back(0);
    ScriptedModes modes(script);
    int pauses = 0;
    testing::internal::CaptureStdout();
    waitForModeZeroWithProgress(std::ref(modes), [&] { ++pauses; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Waiting for Mode 0, current mode: 7\n"
              "Waiting for Mode 0, current mode: 7\n"
              "Waiting for Mode 0, current mode: 7\n");
    EXPECT_EQ(pauses, 1001);
    EXPECT_EQ(modes.polls, 1001 + 3 + 1);
}

TEST_F(ModeFile, MissingFileInTheProgressWaitPrintsTheErrorTwiceThenMinusOne) {
    int pauses = 0;
    testing::internal::CaptureStdout();
    waitForModeZeroWithProgress(getMode, [&] {
        if (++pauses == 1) {
            ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
        }
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error opening mode.txt\nError opening mode.txt\nWaiting for Mode 0, current mode: -1\n");
    EXPECT_EQ(pauses, 1);
}

}  // namespace
