// The state directory's contract as text: the two readings of the mode file,
// the user pattern text and the one-line-per-episode rule.
#include "state/state_entries.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using platform::EntryReading;
using platform::EntryState;

// An oversized file still yields the part that was read, and an entry that is not a regular file
// reads as empty text. Only a missing file or one that cannot be opened gives nullopt, so callers
// can tell "no file" from "nothing in it".
TEST(ModeTextOf, TellsAFileThatCannotBeOpenedFromOneThatReadsEmpty) {
    EXPECT_EQ(state::modeTextOf(EntryReading{EntryState::ok, "0\n", {}}), "0\n");
    EXPECT_EQ(state::modeTextOf(EntryReading{EntryState::tooBig, "1", "x"}), "1");
    EXPECT_EQ(state::modeTextOf(EntryReading{EntryState::notRegular, {}, "x"}), "");
    EXPECT_EQ(state::modeTextOf(EntryReading{EntryState::missing, {}, {}}), std::nullopt);
    EXPECT_EQ(state::modeTextOf(EntryReading{EntryState::cannotOpen, {}, "x"}), std::nullopt);
}

// The same text can mean different things to the two programs. For " 1" the player skips the blank
// and gets 1, while the bridge sees a blank as the first byte and is not live; for "10" the player
// gets 10, yet the bridge is live because of the leading '1'.
TEST(ModeReadings, ThePlayerTakesTheIntegerTheBridgeTheFirstByte) {
    struct Case {
        const char* text;
        int player;
        bool bridgeLive;
    };
    for (const Case& c : {Case{"0\n", 0, false}, Case{"1", 1, true}, Case{"10", 10, true}, Case{" 1", 1, false},
                          Case{"+1", 1, false}, Case{"", -1, false}, Case{"2", 2, false}, Case{"1x", 1, true}}) {
        EXPECT_EQ(state::parseModeText(c.text), c.player) << c.text;
        EXPECT_EQ(state::isLiveModeByte(state::modeFirstByte(c.text)), c.bridgeLive) << c.text;
    }
    EXPECT_EQ(state::modeFirstByte(""), EOF);
    // The byte must come back as 255. Taken as a signed char it would turn into -1, which is the
    // usual value of EOF and would look like an empty file.
    EXPECT_EQ(state::modeFirstByte("\xff"), 0xff);
}

TEST(UserPatternText, WritesWhatItReadsBack) {
    state::UserPatternValues values{};
    // Gives -100, 157, 414 and so on: all different and one of them negative, so a lost sign or a
    // changed order is caught.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 257) - 100;
    EXPECT_EQ(state::readUserPatternText(state::formatUserPattern(values)), values);
}

// The x ends the reading, so the 9 behind it is ignored and every value after the first is 5.
TEST(UserPatternText, AnUnreadableEntryRepeatsTheLastInteger) {
    state::UserPatternValues expected{};
    expected.fill(5);
    expected[0] = 4095;
    EXPECT_EQ(state::readUserPatternText("4095 5 x 9"), expected);
}

// The episode remembers the last reason it reported. The same reason again stays silent, a
// different one is reported at once, and a good or missing entry ends the episode, so that the
// next bad reading is reported even if its reason is an old one.
TEST(EntryEpisode, OneLineWhenTheEntryTurnsBadNotAtEveryPoll) {
    state::EntryEpisode episode;
    const EntryReading fifo{EntryState::notRegular, {}, "d/mode.txt: not a regular file (a FIFO)"};
    const EntryReading directory{EntryState::notRegular, {}, "d/mode.txt: not a regular file (a directory)"};
    const EntryReading good{EntryState::ok, "0", {}};
    EXPECT_EQ(episode.lineFor(good), std::nullopt);
    EXPECT_EQ(episode.lineFor(fifo), fifo.reason);
    EXPECT_EQ(episode.lineFor(fifo), std::nullopt);
    EXPECT_EQ(episode.lineFor(directory), directory.reason);
    EXPECT_EQ(episode.lineFor(directory), std::nullopt);
    // A missing entry is nothing to report, but it does reset the memory: the FIFO on the next
    // line is announced again.
    EXPECT_EQ(episode.lineFor(EntryReading{EntryState::missing, {}, {}}), std::nullopt);
    EXPECT_EQ(episode.lineFor(fifo), fifo.reason);
    EXPECT_EQ(episode.lineFor(good), std::nullopt);
    EXPECT_EQ(episode.lineFor(fifo), fifo.reason);
}

// Blanks inside the text stay, and text made of blanks alone becomes empty.
TEST(TrimBlanks, RemovesBlanksAtBothEnds) {
    EXPECT_EQ(state::trimBlanks(" \tUSB MIDI 1\r\n"), "USB MIDI 1");
    EXPECT_EQ(state::trimBlanks(" \n"), "");
}

}  // namespace

TEST(EntryNames, OnlyPortNamesArePortEntries) {
    struct Case {
        std::string_view name;
        bool port;
    };
    // A name of "midi" followed by digits only is a stream, not a port, whereas "midi-1" and
    // "midi0x" do not fit that form and count as ports. Names with a dot are refused in every row
    // that has one.
    const Case cases[] = {
        {"COM3", true},          {"display", true},        {"midi", true},          {"midiA", true},
        {"mode.txt", false},     {"user.txt", false},      {"COM3.speed", false},   {"console.token", false},
        {"midi0", false},        {"midi12", false},        {"midi0.name", false},   {".COM3.unplugged", false},
        {"", false},             {"midi-1", true},         {"midi0x", true},        {"picture.bmp", false},
        {"pictures", false},
    };
    for (const Case& c : cases) EXPECT_EQ(state::isPortEntryName(c.name), c.port) << c.name;
    EXPECT_EQ(state::midiStreamNumber("midi7"), 7);
    EXPECT_EQ(state::midiStreamNumber("midi7.name"), std::nullopt);
    // A sign is refused even though common number parsers accept it; only plain digits after
    // "midi" make a stream number.
    EXPECT_EQ(state::midiStreamNumber("midi+7"), std::nullopt);
}

TEST(EntryNames, PictureNamesAreShortPlainAndNeverHidden) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The rows pin both sides of the length limit, 64 and 65 characters. A dot or a hyphen is fine
    // inside or at the end but not in front, where it would make a hidden file or look like a
    // command option.
    const Case cases[] = {
        {"a", true},
        {"Logo_2.final-v1", true},
        {"x.", true},
        {std::string(64, 'n'), true},
        {std::string(65, 'n'), false},
        {"", false},
        {".hidden", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {"semi;colon", false},
        {"back\\slash", false},
        {"-rf", false},
        {"-", false},
        {"a-", true},
    };
    for (const Case& c : cases) EXPECT_EQ(state::isPictureName(c.name), c.valid) << c.name;
    EXPECT_EQ(state::pictureNameOfFile("logo.bmp"), "logo");
    EXPECT_EQ(state::pictureNameOfFile("logo.png"), std::nullopt);
    EXPECT_EQ(state::pictureNameOfFile(".logo.bmp"), std::nullopt);
    // Removing the extension leaves an empty name, which is not a valid picture name.
    EXPECT_EQ(state::pictureNameOfFile(".bmp"), std::nullopt);
    EXPECT_EQ(state::libraryPicturePath("/s", "logo"), std::filesystem::path("/s/pictures/logo.bmp"));
    EXPECT_EQ(state::picturePath("/s"), std::filesystem::path("/s/picture.bmp"));
    EXPECT_FALSE(state::kPictureRule.followLinks);
    // 64 MiB, that is 67108864 bytes.
    EXPECT_EQ(state::kPictureRule.bound, 64U * 1024U * 1024U);
}
