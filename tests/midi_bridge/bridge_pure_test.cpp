// The bridge's pure parts: the message table, the note map, the command line,
// the order of the inputs and the sender without a port. The mode file read
// through the state directory is in bridge_mode_file_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "midi_bridge/command_line.h"
#include "midi_bridge/live_row.h"
#include "midi_bridge/live_sender.h"
#include "midi_bridge/midi_monitor.h"
#include "platform/console_output.h"

namespace midi_bridge {
namespace {

using ::testing::ElementsAre;

// ---- message table ---------------------------------------------------------

struct LineCase {
    std::string name;
    int deviceId;
    // The message bytes are packed from the low end: 0x403C80 is status 80, first data byte 3C,
    // second data byte 40.
    std::uint32_t param1;
    // nullopt means that the message has no line at all, which is different from an empty line.
    std::optional<std::string> line;
};

void PrintTo(const LineCase& testCase, std::ostream* out) { *out << testCase.name; }

class TableLineTest : public ::testing::TestWithParam<LineCase> {};

// The low half of the status byte is the channel, so 0x93 shows channel 3. The pitch wheel joins
// its two data bytes as second * 128 + first: 0x40 and 0x00 give 8192, and 0x7F with 0x7F gives
// 16383.
TEST_P(TableLineTest, FormatsTheLineOfTheMessageKind) {
    EXPECT_EQ(formatMidiMessage(GetParam().deviceId, GetParam().param1), GetParam().line);
}

// Program change and channel pressure carry one data byte, so their third hex column stays blank.
// The last three cases have no line: two statuses from F0 upwards, and a low byte, 3C, without the
// top bit that marks a status.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TableLineTest,
    ::testing::Values(
        LineCase{"NoteOff", 0, 0x403C80,
                 "   0 | 80 3C 40 | Note Off         | Channel  0 | Pitch     60 | Velocity  64\n"},
        LineCase{"NoteOn", 1, 0x643C90,
                 "   1 | 90 3C 64 | Note On          | Channel  0 | Pitch     60 | Velocity 100\n"},
        LineCase{"NoteOnChannelShownFromZero", 0, 0x7F5393,
                 "   0 | 93 53 7F | Note On          | Channel  3 | Pitch     83 | Velocity 127\n"},
        LineCase{"KeyPressure", 12, 0x223CAF,
                 "  12 | AF 3C 22 | Key Pressure     | Channel 15 | Pitch     60 | Amount    34\n"},
        LineCase{"ControlChange", 2, 0x7F07B1,
                 "   2 | B1 07 7F | Control Change   | Channel  1 | Number     7 | Value    127\n"},
        LineCase{"ProgramChange", 0, 0x0005C2,
                 "   0 | C2 05    | Program Change   | Channel  2 | Number     5 |\n"},
        LineCase{"ChannelPressure", 0, 0x0040D9,
                 "   0 | D9 40    | Channel Pressure | Channel  9 | Amount    64 |\n"},
        LineCase{"PitchWheelCentre", 0, 0x4000E0,
                 "   0 | E0 00 40 | Pitch Wheel      | Channel  0 | Amount  8192 |\n"},
        LineCase{"PitchWheelTop", 255, 0x7F7FEE,
                 " 255 | EE 7F 7F | Pitch Wheel      | Channel 14 | Amount 16383 |\n"},
        LineCase{"TimingClockPrintsNothing", 0, 0x0000F8, std::nullopt},
        LineCase{"SongPositionPrintsNothing", 0, 0x0010F2, std::nullopt},
        LineCase{"NoStatusPrintsNothing", 0, 0x00403C, std::nullopt}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return param.param.name; });

// ---- note map ----------------------------------------------------------------

struct NoteCase {
    int note;
    std::size_t column;
};

class NoteMapTest : public ::testing::TestWithParam<NoteCase> {
protected:
    // liveRow is shared by all tests in the process, so each case starts from a reset row rather
    // than from the notes of the case before.
    void SetUp() override { liveRow.reset(); }
};

TEST_P(NoteMapTest, NoteOnSetsItsColumnToTheVelocity) {
    setNoteOnTime(GetParam().note, 100);
    // The other fields are copied from the row itself, so the comparison is about onTimes alone:
    // one column at 100 and the rest at 0.
    common::rowData expected = liveRow.snapshot();
    expected.onTimes.fill(0);
    expected.onTimes[GetParam().column] = 100;
    EXPECT_EQ(liveRow.snapshot(), expected);
    EXPECT_EQ(columnForNote(GetParam().note), GetParam().column);
}

// The keys repeat every 24 columns, and all these pairs fit (note + 12) % 24: 127 gives 139 % 24 =
// 19, and 0 gives 12. The cases sit on the edges where the column wraps, such as 59 to 23 and 60
// to 0, and at both ends of the note range.
INSTANTIATE_TEST_SUITE_P(Notes, NoteMapTest,
                         ::testing::Values(NoteCase{36, 0}, NoteCase{59, 23}, NoteCase{60, 0}, NoteCase{83, 23},
                                           NoteCase{84, 0}, NoteCase{108, 0}, NoteCase{127, 19}, NoteCase{35, 23},
                                           NoteCase{12, 0}, NoteCase{0, 12}),
                         [](const ::testing::TestParamInfo<NoteCase>& param) {
                             // NoteCase has no name field, so the note number makes the test name;
                             // it must therefore be unique in the list, and GoogleTest accepts
                             // only letters, digits and underscores here.
                             return "Note" + std::to_string(param.param.note);
                         });

TEST(LiveRow, StartsAsABridgePacketWithEveryColumnDark) {
    liveRow.reset();
    const common::rowData row = liveRow.snapshot();
    EXPECT_EQ(row.magic, common::kRowMagic);
    EXPECT_EQ(row.command, 2);
    EXPECT_EQ(row.argument, 0);
    EXPECT_THAT(row.onTimes, ::testing::Each(0));
}

// A fake input so that midiInputProc can be driven the way a backend drives it.
class FakeInput final : public devices::MidiInput {
public:
    explicit FakeInput(int id) : id_(id) {}
    void start() override {}
    void stop() override {}
    void close() override {}
    [[nodiscard]] int deviceId() const override { return id_; }

private:
    int id_;
};

class InputProcTest : public ::testing::Test {
protected:
    void SetUp() override { liveRow.reset(); }
    // Returns what this one call printed. The capture has to exist before midiInputProc runs, and
    // its text is read before it goes out of scope.
    std::string deliver(unsigned message, std::uint32_t param1) {
        platform::OutputCapture capturedOutput;
        midiInputProc(input_, message, 0, param1, 0);
        return capturedOutput.text();
    }
    FakeInput input_{7};
};

TEST_F(InputProcTest, NoteOnPrintsItsLineAndSetsTheColumn) {
    EXPECT_EQ(deliver(devices::kMidiData, 0x643C90),
              "   7 | 90 3C 64 | Note On          | Channel  0 | Pitch     60 | Velocity 100\n");
    EXPECT_EQ(liveRow.snapshot().onTimes[0], 100);
}

// Notes 60 and 61 light columns 0 and 1 with 0x64 and 0x50. The note-on with velocity 0 then
// writes 0 to column 0, while the note-off for 61 leaves column 1 at 0x50, neither cleared nor set
// to its own velocity 0x40.
TEST_F(InputProcTest, VelocityZeroDarkensAndNoteOffChangesNothing) {
    deliver(devices::kMidiData, 0x643C90);
    deliver(devices::kMidiData, 0x503D90);
    deliver(devices::kMidiData, 0x003C90);
    deliver(devices::kMidiData, 0x403D80);
    const common::rowData row = liveRow.snapshot();
    EXPECT_EQ(row.onTimes[0], 0);
    EXPECT_EQ(row.onTimes[1], 0x50);
}

TEST_F(InputProcTest, OtherMessageCodesAreIgnored) {
    // The payload is a note-on that would print a line and light column 0 under kMidiData, so the
    // message code alone decides that nothing happens.
    EXPECT_EQ(deliver(0x3C1 /* open */, 0x643C90), "");
    EXPECT_EQ(deliver(0x3C4 /* long data */, 0x643C90), "");
    EXPECT_EQ(liveRow.snapshot().onTimes[0], 0);
}

// ---- command line --------------------------------------------------------------

struct CommandLineCase {
    std::string name;
    // The views point at string literals, which live for the whole program, so storing them in the
    // case is sound.
    std::vector<std::string_view> arguments;
    std::optional<std::vector<int>> ports;  // command-line order; nullopt: usage
};

void PrintTo(const CommandLineCase& testCase, std::ostream* out) { *out << testCase.name; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ReadsThePortsOrRefuses) {
    EXPECT_EQ(parseCommandLine(GetParam().arguments), GetParam().ports);
}

// An --in without a readable number ends the scan and keeps the ports found so far, or port 0 if
// there are none; what follows, like the -x in ScanStopsAtText, is not looked at. Any other word
// where --in is expected refuses the whole line. Numbers may have leading space, a sign and
// trailing text, so " +4" is 4 and "6th" is 6, and too large a value stops at the int maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(CommandLineCase{"None", {}, std::vector<int>{0}},
                      CommandLineCase{"One", {"--in", "3"}, std::vector<int>{3}},
                      CommandLineCase{"Two", {"--in", "2", "--in", "5"}, std::vector<int>{2, 5}},
                      CommandLineCase{"LoneIn", {"--in"}, std::vector<int>{0}},
                      CommandLineCase{"InWithText", {"--in", "x"}, std::vector<int>{0}},
                      CommandLineCase{"ScanStopsAtText", {"--in", "3", "--in", "x", "-x"}, std::vector<int>{3}},
                      CommandLineCase{"ScanfStyleNumbers", {"--in", " +4", "--in", "-1", "--in", "6th"},
                                      std::vector<int>{4, -1, 6}},
                      CommandLineCase{"HugeNumberClamped", {"--in", "99999999999"}, std::vector<int>{2147483647}},
                      CommandLineCase{"StrayArgument", {"--in", "2", "x"}, std::nullopt},
                      CommandLineCase{"DashX", {"-x"}, std::nullopt},
                      CommandLineCase{"InMustBeExact", {"--input", "2"}, std::nullopt}),
    [](const ::testing::TestParamInfo<CommandLineCase>& param) { return param.param.name; });

TEST(CommandLine, UsageLineNamesTheProgram) {
    EXPECT_EQ(usageLine("./midi_bridge"), "Usage: ./midi_bridge [--in <n>] ...\n");
}

TEST(InputPorts, AreOpenedInTheReverseOfTheCommandLineOrder) {
    // This fills the global inputPorts, which the loop below reads and closeInputPorts must empty
    // again so that no entries remain for later tests.
    buildInputPorts({2, 5, 9});
    std::vector<int> order;
    for (const MidiPort& input : inputPorts) order.push_back(input.port);
    EXPECT_THAT(order, ElementsAre(9, 5, 2));
    closeInputPorts();
    EXPECT_TRUE(inputPorts.empty());
}

// ---- sender --------------------------------------------------------------------

TEST(SendLiveRow, WithoutAPortPrintsTheFailedDescriptor) {
    // An empty optional stands for a port that could not be opened; the -1 appears both as the
    // return value and in the printed text.
    std::optional<devices::SerialPort> none;
    platform::OutputCapture capturedOutput;
    common::StuckLineReport line("COM3");
    EXPECT_EQ(sendLiveRow(none, line), -1);
    EXPECT_EQ(capturedOutput.text(), "Couldn't open -1\n");
}

TEST(ModeByte, OnlyTheCharacterOneIsLiveMode) {
    EXPECT_TRUE(isLiveMode('1'));
    // The values 1 and 0 are numbers, not the characters '1' and '0'. The last one, 0x131, has '1'
    // as its low byte and would pass if the int were narrowed to a char before the comparison.
    for (const int other : std::initializer_list<int>{'0', '2', ' ', '\n', 1, 0, EOF, 0x31 + 0x100}) {
        EXPECT_FALSE(isLiveMode(other)) << "byte " << other;
    }
}

}  // namespace
}  // namespace midi_bridge
