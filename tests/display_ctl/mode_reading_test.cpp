// The one mode reader: the mode file read and described as both programs
// read it, for `mode`, `status`, `doctor` and the console alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_state_dir.h"
#include "display_ctl/store/mode_reading.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;

// Each row pairs the text of a mode file with the reading and the description expected of it; the
// parameterised test passes the text to modeReadingOf and that result on to describeMode, with no
// file involved. The ModeFile tests run the same reading through the file system, where
// readModeFile takes the file's path and readMode the directory holding it. There the kind of
// entry found under the name matters as much as its content.
struct ModeCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters GoogleTest accepts there.
    std::string name;
    std::string content;
    ModeFileState state;
    // -1 is both a number the file can hold ("-1") and the result when there is no integer; only
    // `state` tells the two apart.
    int playerMode;
    bool bridgeLive;
    std::string description;
};

class ModeContent : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeContent, ReadsAsBothProgramsDo) {
    const ModeCase& c = GetParam();
    const ModeReading reading = modeReadingOf(c.content);
    EXPECT_EQ(reading.state, c.state);
    EXPECT_EQ(reading.playerMode, c.playerMode);
    EXPECT_EQ(reading.bridgeLive, c.bridgeLive);
    // The path only supplies words for the message here: the rows without an integer print it, and
    // nothing is opened.
    EXPECT_EQ(describeMode(reading, "/s/mode.txt"), c.description);
}

// The two programs read the same text differently. The player takes a leading integer, past spaces
// and up to the first other character, so "  0 junk" is 0; the bridge looks at the first character
// alone, so "10" is live and " 1" is not. Fourteen ones overflow the player's integer, giving -1,
// yet still start with '1', so the bridge is live.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeContent,
    ::testing::Values(
        ModeCase{"Zero", "0\n", ModeFileState::integer, 0, false, "0: image player"},
        ModeCase{"ZeroWithoutLineEnd", "0", ModeFileState::integer, 0, false, "0: image player"},
        ModeCase{"One", "1\n", ModeFileState::integer, 1, true, "1: live (MIDI bridge)"},
        ModeCase{"Ten", "10", ModeFileState::integer, 10, true, "10: live (MIDI bridge)"},
        ModeCase{"Two", "2\n", ModeFileState::integer, 2, false, "2: both held"},
        ModeCase{"MinusOne", "-1\n", ModeFileState::integer, -1, false, "-1: both held"},
        ModeCase{"SpaceThenOne", " 1\n", ModeFileState::integer, 1, false,
                 "1: both held (the MIDI bridge reads only the first character, which is not '1')"},
        ModeCase{"SpaceThenZero", "  0 junk", ModeFileState::integer, 0, false, "0: image player"},
        ModeCase{"Empty", "", ModeFileState::noInteger, -1, false,
                 "unreadable content: both held (no integer in /s/mode.txt; the image player reads -1)"},
        ModeCase{"Text", "live\n", ModeFileState::noInteger, -1, false,
                 "unreadable content: both held (no integer in /s/mode.txt; the image player reads -1)"},
        ModeCase{"OneOverflowing", "11111111111111", ModeFileState::noInteger, -1, true,
                 "unreadable content: live (MIDI bridge) (the image player reads -1)"}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(ModeFile, MissingAndUnreadableFiles) {
    TempStateDir dir;
    const fs::path path = dir.file("mode.txt");
    const ModeReading missing = readModeFile(path);
    EXPECT_EQ(missing.state, ModeFileState::missing);
    EXPECT_EQ(describeMode(missing, path), "missing file: both held (" + path.string() +
                                               " does not exist; the image player waits and the MIDI bridge stops)");

    // A link to nothing cannot be opened: as a missing file for both programs.
    fs::create_symlink(dir.file("gone"), path);
    const ModeReading unreadable = readModeFile(path);
    // The state differs from `missing` because the link itself is there, although both programs
    // act as they do without a file.
    EXPECT_EQ(unreadable.state, ModeFileState::unopenable);
    EXPECT_EQ(describeMode(unreadable, path),
              "unreadable file: both held (" + path.string() +
                  ": cannot be opened (a link to nothing); the image player waits and the MIDI bridge stops)");
    // Removes the link itself, not its target, so that the directory made next finds the name
    // free.
    fs::remove(path);

    // A directory or a FIFO in its place is never opened: it reads as empty.
    for (const bool fifo : {false, true}) {
        if (fifo) {
            // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang
            // the test.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_directory(path);
        }
        const ModeReading notAFile = readModeFile(path);
        EXPECT_EQ(notAFile.state, ModeFileState::notRegular);
        EXPECT_EQ(notAFile.playerMode, -1);
        EXPECT_FALSE(notAFile.bridgeLive);
        EXPECT_EQ(describeMode(notAFile, path),
                  "not a file: both held (" + path.string() + ": not a regular file (" +
                      (fifo ? "a FIFO" : "a directory") +
                      "); it is never opened and reads as empty: the image player reads -1, the MIDI bridge is "
                      "not live)");
        fs::remove(path);
    }

    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    const ModeReading live = readModeFile(path);
    EXPECT_EQ(live.state, ModeFileState::integer);
    EXPECT_EQ(live.playerMode, 1);
    EXPECT_TRUE(live.bridgeLive);
}

TEST(ModeFile, CarriesTheTextTheProgramsRead) {
    TempStateDir dir;
    // No file gives no text at all, which stays distinct from the empty text a directory gives
    // below.
    EXPECT_EQ(readMode(dir.path()).text, std::nullopt);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    EXPECT_EQ(readMode(dir.path()).text, "0\n");
    ASSERT_TRUE(dir.remove("mode.txt"));
    fs::create_directory(dir.file("mode.txt"));
    const ModeReading directory = readMode(dir.path());
    EXPECT_EQ(directory.text, "");
    EXPECT_EQ(directory.reason, dir.file("mode.txt").string() + ": not a regular file (a directory)");
}

}  // namespace
}  // namespace display_ctl
