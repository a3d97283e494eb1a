// The pending user pattern file in the state directory (TESSALINE_DIR).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/console_output.h"
#include "player/bitmap.h"
#include "player/user_pattern.h"
#include "tests/support/temp_state_dir.h"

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

}  // namespace
