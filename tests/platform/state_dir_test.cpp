/*
 * Checks what platform::stateDirectory() answers for three states of TESSALINE_DIR: set, set but
 * empty, and unset. Each case installs its value through a scoped override, asks for the directory
 * while that override is alive, and compares the answer with the case's own path or the build's
 * default. The environment belongs to the whole process, so the question has to be asked before
 * the override ends.
 */
#include "platform/state_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

// Sets or clears TESSALINE_DIR for one test and puts the old value back.
class EnvironmentOverride {
public:
    explicit EnvironmentOverride(const char* value) {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // not survive setenv or unsetenv.
        if (const char* old = std::getenv("TESSALINE_DIR")) previous_ = old;
        if (value != nullptr) {
            ::setenv("TESSALINE_DIR", value, 1);
        } else {
            ::unsetenv("TESSALINE_DIR");
        }
    }
    ~EnvironmentOverride() {
        if (previous_) {
            ::setenv("TESSALINE_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TESSALINE_DIR");
        }
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    // Empty when the variable was unset before, which is kept apart from a variable set to an
    // empty string.
    std::optional<std::string> previous_;
};

struct StateDirCase {
    const char* label;
    const char* environment;  // nullptr: unset
    const char* expected;     // nullptr: the build's default
};

class StateDirectoryTest : public testing::TestWithParam<StateDirCase> {};

TEST_P(StateDirectoryTest, IsTheEnvironmentsOrTheBuildsDefault) {
    const StateDirCase& c = GetParam();
    const EnvironmentOverride override(c.environment);
    const std::filesystem::path expected = c.expected != nullptr ? c.expected : TESSALINE_TEST_DEFAULT_STATE_DIR;
    EXPECT_EQ(platform::stateDirectory(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, StateDirectoryTest,
    testing::Values(StateDirCase{"SetWins", "/tmp/tessaline-elsewhere", "/tmp/tessaline-elsewhere"},
                    StateDirCase{"EmptyMeansDefault", "", nullptr},
                    StateDirCase{"UnsetMeansDefault", nullptr, nullptr}),
    [](const testing::TestParamInfo<StateDirCase>& testCase) { return testCase.param.label; });

}  // namespace
