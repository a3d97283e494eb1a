/*
 * Feeds raw MIDI bytes to the stream parser and compares the packed channel messages that come
 * out. Table rows each pass a whole byte list to a fresh parser through feedAll, so no running
 * status carries over between them; a separate test feeds single bytes to see when a message is
 * complete. In a packed message the status is the lowest byte, followed by the first and second
 * data bytes: 90 3C 64 becomes 0x643C90.
 */
#include "devices/midi_stream_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct ParserCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> messages;
};

void PrintTo(const ParserCase& testCase, std::ostream* out) { *out << testCase.name; }

class MidiStreamParserTest : public ::testing::TestWithParam<ParserCase> {};

TEST_P(MidiStreamParserTest, DeliversTheCompleteChannelMessages) {
    devices::MidiStreamParser parser;
    EXPECT_THAT(parser.feedAll(GetParam().bytes), ::testing::ElementsAreArray(GetParam().messages));
}

// Running status lets data bytes reuse the last channel status: after 90 3C 64, the pair 3E 00
// gives 0x003E90. Real-time bytes leave it alone, even in the middle of a message, while F0, F2,
// F6 and F7 cancel it, so a following 3E 64 is dropped. C0 and D0 statuses take one data byte,
// which is why C0 05 06 makes two messages.
INSTANTIATE_TEST_SUITE_P(
    Streams, MidiStreamParserTest,
    ::testing::Values(
        ParserCase{"NoteOn", {0x90, 0x3C, 0x64}, {0x643C90}},
        ParserCase{"RunningStatus", {0x90, 0x3C, 0x64, 0x3E, 0x00, 0x40, 0x7F}, {0x643C90, 0x003E90, 0x7F4090}},
        ParserCase{"NewStatusReplacesRunningStatus", {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40, 0x3D, 0x41},
                   {0x643C90, 0x403C80, 0x413D80}},
        ParserCase{"RealTimeInsideAMessage", {0x93, 0xF8, 0x3C, 0xFE, 0xFA, 0x64}, {0x643C93}},
        ParserCase{"RealTimeAloneDeliversNothing", {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF}, {}},
        ParserCase{"RealTimeKeepsRunningStatus", {0xB0, 0x07, 0x64, 0xF8, 0x0A, 0x20}, {0x6407B0, 0x200AB0}},
        ParserCase{"SysExSkippedUpToEox", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x90, 0x3C, 0x64}, {0x643C90}},
        ParserCase{"SysExEndedByTheNextStatus", {0xF0, 0x43, 0x12, 0x90, 0x3C, 0x64}, {0x643C90}},
        ParserCase{"SysExCancelsRunningStatus", {0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x64}, {0x643C90}},
        ParserCase{"RealTimeInsideSysEx", {0xF0, 0x01, 0xF8, 0x02, 0xF7, 0xC5, 0x07}, {0x0007C5}},
        ParserCase{"SystemCommonCancelsRunningStatus", {0x90, 0x3C, 0x64, 0xF2, 0x10, 0x20, 0x3E, 0x64}, {0x643C90}},
        ParserCase{"TuneRequestCancelsRunningStatus", {0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x64, 0x91, 0x3E, 0x64},
                   {0x643C90, 0x643E91}},
        ParserCase{"StrayEoxCancelsRunningStatus", {0x90, 0x3C, 0x64, 0xF7, 0x3E, 0x64}, {0x643C90}},
        ParserCase{"StrayDataDropped", {0x3C, 0x64, 0x01, 0x90, 0x3C, 0x64}, {0x643C90}},
        ParserCase{"ProgramChangeHasOneDataByte", {0xC0, 0x05, 0x06}, {0x0005C0, 0x0006C0}},
        ParserCase{"ChannelPressureHasOneDataByte", {0xDF, 0x7F}, {0x007FDF}},
        ParserCase{"PitchWheel", {0xE0, 0x00, 0x40}, {0x4000E0}},
        ParserCase{"IncompleteMessageDroppedByANewStatus", {0x90, 0x3C, 0xB0, 0x07, 0x64}, {0x6407B0}},
        ParserCase{"IncompleteMessageStaysPending", {0x90, 0x3C}, {}}),
    [](const ::testing::TestParamInfo<ParserCase>& param) { return param.param.name; });

TEST(MidiStreamParser, MessageSplitAcrossFeedsCompletes) {
    devices::MidiStreamParser parser;
    // feed() returns a value only for the byte that completes a message, so the parser has to keep
    // the status and the first data byte between calls.
    EXPECT_EQ(parser.feed(0x90), std::nullopt);
    EXPECT_EQ(parser.feed(0x3C), std::nullopt);
    EXPECT_EQ(parser.feed(0x64), std::optional<std::uint32_t>(0x643C90));
}

}  // namespace
