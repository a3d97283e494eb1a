// The pending user pattern file in the state directory (TESSALINE_DIR).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/console_output.h"
#include "player/bitmap.h"
#include "player/user_pattern.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_state_dir.h"

namespace player {
namespace {

TEST(UserPatternFile, NoPendingFileOnlyAnnouncesTheCheck) {
    test_support::TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::setenv("TESSALINE_DIR", dir.path().c_str(), 1), 0);
    BmpParser parser;
    platform::OutputCapture capturedOutput;
    // COM99 is never opened: with no file there is nothing to send.
    processUserImage(parser, "COM99");
    EXPECT_EQ(capturedOutput.text(), "Processing user image\n");
    ::unsetenv("TESSALINE_DIR");
}

// An entry that is not a regular file is no pattern: nothing is shown (COM99
// is never opened), the entry is removed without touching what a link points
// at, a directory stays, and standard error gets one line.
struct BadPatternEntry {
    const char* name;
    std::function<void(const test_support::TempStateDir&)> make;
    bool stays;
    const char* reason;
};

class BadUserPatternFile : public testing::TestWithParam<BadPatternEntry> {};

TEST_P(BadUserPatternFile, IsNoPatternAndIsRemoved) {
    test_support::TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::setenv("TESSALINE_DIR", dir.path().c_str(), 1), 0);
    ASSERT_TRUE(dir.writeFile("pattern", "4095 4095 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"));
    GetParam().make(dir);
    BmpParser parser;
    platform::OutputCapture capturedOutput;
    test_support::StderrCapture capturedErrors;
    processUserImage(parser, "COM99");
    processUserImage(parser, "COM99");
    const std::string err = capturedErrors.text();
    EXPECT_EQ(capturedOutput.text(), "Processing user image\nProcessing user image\n");
    EXPECT_EQ(err, dir.file("user.txt").string() + ": " + GetParam().reason + "\n");
    EXPECT_EQ(dir.exists("user.txt"), GetParam().stays);
    EXPECT_EQ(dir.readFile("pattern"), "4095 4095 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, GetParam().stays ? 2U : 1U) << "something was left aside";
    ::unsetenv("TESSALINE_DIR");
}

INSTANTIATE_TEST_SUITE_P(
    Player, BadUserPatternFile,
    testing::Values(
        BadPatternEntry{"Fifo", [](const auto& d) { ::mkfifo(d.file("user.txt").c_str(), 0600); }, false,
                        "not a regular file (a FIFO)"},
        BadPatternEntry{"LinkToAPattern",
                        [](const auto& d) { std::filesystem::create_symlink(d.file("pattern"), d.file("user.txt")); },
                        false, "not a regular file (a symbolic link)"},
        BadPatternEntry{"LinkToDevZero",
                        [](const auto& d) { std::filesystem::create_symlink("/dev/zero", d.file("user.txt")); }, false,
                        "not a regular file (a symbolic link)"},
        BadPatternEntry{"Directory", [](const auto& d) { std::filesystem::create_directory(d.file("user.txt")); },
                        true, "not a regular file (a directory)"}),
    [](const testing::TestParamInfo<BadPatternEntry>& param) { return param.param.name; });

}  // namespace
}  // namespace player
