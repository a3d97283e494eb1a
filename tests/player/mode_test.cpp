// Waiting for mode 0, and the mode text read from the front of the mode file.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "platform/console_output.h"
#include "player/mode.h"
#include "tests/player/mode_cases.h"

namespace player {
namespace {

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
    platform::OutputCapture capturedOutput;
    waitForModeZero(std::ref(modes), [&] { ++pauses; });
    EXPECT_EQ(capturedOutput.text(), "");
    EXPECT_EQ(modes.polls, 4);
    EXPECT_EQ(pauses, 3);
}

TEST(ModeWait, ZeroAtOncePrintsNothingAndNeverPauses) {
    ScriptedModes modes({0});
    int pauses = 0;
    platform::OutputCapture capturedOutput;
    waitForModeZeroWithProgress(std::ref(modes), [&] { ++pauses; });
    EXPECT_EQ(capturedOutput.text(), "");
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
    platform::OutputCapture capturedOutput;
    waitForModeZeroWithProgress(std::ref(modes), [&] { ++pauses; });
    EXPECT_EQ(capturedOutput.text(),
              "Waiting for Mode 0, current mode: 7\n"
              "Waiting for Mode 0, current mode: 7\n"
              "Waiting for Mode 0, current mode: 7\n");
    EXPECT_EQ(pauses, 1001);
    EXPECT_EQ(modes.polls, 1001 + 3 + 1);
}

// ---- mode text ---------------------------------------------------------------

class ModeText : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeText, ReadsTheLeadingInteger) {
    EXPECT_EQ(parseModeText(GetParam().content), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Player, ModeText, testing::ValuesIn(modeTextCases()),
                         [](const testing::TestParamInfo<ModeCase>& param) { return param.param.name; });

}  // namespace
}  // namespace player
