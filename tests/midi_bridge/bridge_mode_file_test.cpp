// The bridge's reading of the mode file through the state directory
// (TESSALINE_DIR): only its first byte counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "midi_bridge/live_sender.h"
#include "tests/support/temp_state_dir.h"

namespace midi_bridge {
namespace {

struct ModeCase {
    std::string name;
    std::optional<std::string> content;  // nullopt: no mode file
    // An int, not a char, so that EOF for an empty file stays distinct from every byte value;
    // nullopt means there was no file to read at all.
    std::optional<int> firstByte;
    bool live;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the struct's raw bytes.
void PrintTo(const ModeCase& testCase, std::ostream* out) { *out << testCase.name; }

class ModeFileTest : public ::testing::TestWithParam<ModeCase> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bridge is never
        // pointed at an empty path.
        ASSERT_FALSE(dir_.path().empty());
        ::setenv("TESSALINE_DIR", dir_.path().c_str(), 1);
    }
    // The variable belongs to the whole process, so it is cleared before dir_ is destroyed and
    // cannot leak into later tests.
    void TearDown() override { ::unsetenv("TESSALINE_DIR"); }
    test_support::TempStateDir dir_;
};

TEST_P(ModeFileTest, OnlyAFirstCharacterOneIsLiveMode) {
    if (GetParam().content) {
        ASSERT_TRUE(dir_.writeFile("mode.txt", *GetParam().content));
    }
    const auto firstByte = readModeByte();
    EXPECT_EQ(firstByte, GetParam().firstByte);
    // The && tests the optional first, so a missing file gives false without dereferencing
    // nullopt.
    EXPECT_EQ(firstByte && isLiveMode(*firstByte), GetParam().live);
}

INSTANTIATE_TEST_SUITE_P(Contents, ModeFileTest,
                         ::testing::Values(ModeCase{"One", "1", '1', true}, ModeCase{"OneLine", "1\n", '1', true},
                                           ModeCase{"Ten", "10", '1', true}, ModeCase{"Zero", "0", '0', false},
                                           ModeCase{"Two", "2\n", '2', false},
                                           ModeCase{"SpaceThenOne", " 1", ' ', false},
                                           ModeCase{"Empty", "", EOF, false},
                                           ModeCase{"Missing", std::nullopt, std::nullopt, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) { return param.param.name; });

}  // namespace
}  // namespace midi_bridge
