// Bitmap playback, the mode file and user patterns, end to end: the real
// bitmap_player against the display simulator.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/player_faults.h"
#include "tests/support/player_e2e.h"
#include "tests/support/bmp_builder.h"

namespace player_e2e {
namespace {

using namespace std::chrono_literals;

// Ten rows, each one different, so that order and orientation show.
const std::vector<std::string> kPicture{
    "#.......................", ".#......................", "..#.....................",
    "########................", "........########........", "................########",
    "#.#.#.#.#.#.#.#.#.#.#.#.", ".#.#.#.#.#.#.#.#.#.#.#.#", "########################",
    "#......................#",
};

// The on-times expected for a row drawn as text: a '#' takes its column's tick, and dark columns,
// as well as those past the width or the end of the text, stay 0.
OnTimes litRow(const std::string& pictureRow, std::size_t width = common::kColumns) {
    OnTimes row{};
    const OnTimes ticks = distinctTicks();
    for (std::size_t c = 0; c < width && c < pictureRow.size(); ++c) {
        if (pictureRow[c] == '#') row[c] = ticks[c];
    }
    return row;
}

// The numbers run together with no separator, as the player prints them: ticks 20, 21 and 0 read
// "20210".
std::string valuesLine(const OnTimes& row) {
    std::string text;
    for (const std::uint16_t value : row) text += std::to_string(value);
    return text + "\n";
}

// Without a picture the rows are blank, which is enough for the cases about headers and for the
// dark row.
bmptest::BmpSpec bitmap(std::int32_t width, std::int32_t height, std::vector<std::string> picture = {}) {
    bmptest::BmpSpec shape;
    shape.width = width;
    shape.height = height;
    shape.picture = std::move(picture);
    return shape;
}

bmptest::BmpSpec withPalette(bmptest::BmpSpec shape, bmptest::PaletteOrder order) {
    shape.palette = order;
    return shape;
}

bmptest::BmpSpec withDepth(bmptest::BmpSpec shape, std::uint16_t bitsPerPixel) {
    shape.bitsPerPixel = bitsPerPixel;
    return shape;
}

bmptest::BmpSpec withSignature(bmptest::BmpSpec shape, char first, char second) {
    shape.signature = {first, second};
    return shape;
}

// Cuts the finished file to this many bytes while its headers go on promising the full size.
bmptest::BmpSpec cutTo(bmptest::BmpSpec shape, std::size_t size) {
    shape.truncateTo = size;
    return shape;
}

// Eight pairs, one for each pattern row. 4095 has twelve bits set and lights half a row; the pair
// 1, 2048 has bits 0 and 11, so columns 0 and 12 + 11 = 23; the pair 7, 0 lights columns 0 to 2.
const std::array<int, 16> kUserValues{4095, 4095, 1, 2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0};
// The rows kUserValues light: bit b of a row's first number is column b, of its second column 12 + b.
const std::array<std::string_view, 8> kUserRows{
    "########################", "#......................#", "........................", "........................",
    "........................", "........................", "........................", "###.....................",
};

std::string userPatternText() {
    std::string text;
    for (std::size_t j = 0; j < 8; ++j) {
        text += std::to_string(kUserValues[2 * j]) + " " + std::to_string(kUserValues[2 * j + 1]) + "\n";
    }
    return text;
}

// Every test here starts with a valid configuration but no mode.txt, user.txt or bitmap. A test
// writes those it needs before it starts the player, and leaving one out is itself a case.
class Playback : public PlayerE2E {
protected:
    void SetUp() override {
        PlayerE2E::SetUp();
        ASSERT_TRUE(dir.writeFile("config.txt", configText(distinctMicros())));
    }

    void writeBitmap(const bmptest::BmpSpec& shape) { bmptest::writeBmpFile(dir.file("picture.bmp"), shape); }

    void startPlayback() { startPlayer({configOption(), bitmapOption(), portOption()}); }

    // The player keeps sending while a test looks, so extra packets are cut off. The min matters:
    // resizing upwards would add zeroed packets, where a short list should fail the comparison by
    // its length.
    std::vector<common::RowPacketBytes> firstPackets(std::size_t count) const {
        std::vector<common::RowPacketBytes> bytes = packetBytes();
        bytes.resize(std::min(bytes.size(), count));
        return bytes;
    }
};

// The eleventh packet is what proves the picture starts over; ten would only prove the order of
// the rows.
TEST_F(Playback, ClassicBitmapPlaysTopRowFirstAndStartsOver) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    writeBitmap(bitmap(24, 10, kPicture));
    startSimulator();
    startPlayback();

    ASSERT_TRUE(sim->waitForPackets(11));
    std::vector<common::RowPacketBytes> expected;
    for (const std::string& row : kPicture) expected.push_back(playerPacket(litRow(row)));
    expected.push_back(playerPacket(litRow(kPicture[0])));  // the next pass begins at the top again
    EXPECT_EQ(firstPackets(11), expected);

    std::string out = blahAndOnTimeLines(distinctMicros());
    for (const std::string& row : kPicture) out += valuesLine(litRow(row)) + "Processing user image\n" + sendLines();
    // A packet reaches the simulator before the player has printed the end of that send, so the
    // output is waited for separately. Only its front is compared, as the next pass may already be
    // printing.
    ASSERT_TRUE(player->waitForStdoutCount("Close Thing\n", 10));
    EXPECT_EQ(player->stdoutText().substr(0, out.size()), out);
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
}

// With the two palette entries swapped the stored bits mean the opposite colours, so a player that
// took a set bit as lit without looking at the palette would send the picture inverted.
TEST_F(Playback, PaletteOrderDoesNotChangeTheLitPixels) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    writeBitmap(withPalette(bitmap(24, 10, kPicture), bmptest::PaletteOrder::blackFirst));
    startSimulator();
    startPlayback();

    ASSERT_TRUE(sim->waitForPackets(10));
    std::vector<common::RowPacketBytes> expected;
    for (const std::string& row : kPicture) expected.push_back(playerPacket(litRow(row)));
    EXPECT_EQ(firstPackets(10), expected);
}

TEST_F(Playback, NarrowBitmapLeavesTheRightColumnsDark) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const std::vector<std::string> picture{"################", "#..............#"};
    writeBitmap(bitmap(16, 2, picture));
    startSimulator();
    startPlayback();

    ASSERT_TRUE(sim->waitForPackets(2));
    EXPECT_EQ(firstPackets(2), (std::vector{playerPacket(litRow(picture[0], 16)), playerPacket(litRow(picture[1], 16))}));
    ASSERT_TRUE(player->waitForStdout("Close Thing\n"));
    // Sixteen lit columns print ticks 20 to 35, and the eight columns the bitmap lacks still print
    // a 0 each.
    EXPECT_NE(player->stdoutText().find("\n2021222324252627282930313233343500000000\nProcessing user image\n"),
              std::string::npos);
}

TEST_F(Playback, BlankRowPrintsTwentyFourZerosRunTogether) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    writeBitmap(bitmap(24, 1));
    startSimulator();
    startPlayback();
    ASSERT_TRUE(sim->waitForPackets(1));
    EXPECT_EQ(firstPackets(1), std::vector{playerPacket(OnTimes{})});
    EXPECT_NE(player->stdoutText().find("\n" + std::string(24, '0') + "\nProcessing user image\n"), std::string::npos);
}

struct HeaderFaultCase {
    std::string name;
    std::optional<bmptest::BmpSpec> shape;  // nullopt: no bitmap file
    common::PlayerFault fault;
};

// Playback already is a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second testing::Test base.
class HeaderFault : public Playback, public testing::WithParamInterface<HeaderFaultCase> {};

TEST_P(HeaderFault, EndsWithItsMessageBeforeAnyRow) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    if (GetParam().shape) writeBitmap(*GetParam().shape);
    startSimulator();
    startPlayback();

    // Both output streams are compared whole, which is possible only once the player has ended.
    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    EXPECT_TRUE(exit->exitedWith(1));
    EXPECT_EQ(player->stderrText(), std::string(common::faultMessage(GetParam().fault)) + "\n");
    // The on-time lines are there because the configuration is handled before the bitmap is looked
    // at. No row values follow them, and the port is never opened.
    EXPECT_EQ(player->stdoutText(), blahAndOnTimeLines(distinctMicros()));
    EXPECT_EQ(sim->openCount(), 0U);
    EXPECT_EQ(sim->packetCount(), 0U);
}

// The file cut to 40 bytes ends inside the 62 bytes of headers, so it fails although its signature
// is right. Width 25 is the first one beyond the 24 columns.
INSTANTIATE_TEST_SUITE_P(
    Player, HeaderFault,
    testing::Values(
        HeaderFaultCase{"Missing", std::nullopt, common::PlayerFault::bitmapCannotOpen},
        HeaderFaultCase{"SignatureBA", withSignature(bitmap(24, 8), 'B', 'A'), common::PlayerFault::bitmapNotBmp},
        HeaderFaultCase{"ShorterThanItsHeaders", cutTo(bitmap(24, 8), 40), common::PlayerFault::bitmapNotBmp},
        HeaderFaultCase{"TooWide", bitmap(25, 8), common::PlayerFault::bitmapTooWide},
        // The width check comes before the depth check.
        HeaderFaultCase{"TooWideAndEightBit", withDepth(bitmap(25, 8), 8),
                        common::PlayerFault::bitmapTooWide},
        HeaderFaultCase{"EightBit", withDepth(bitmap(24, 8), 8), common::PlayerFault::bitmapWrongDepth}),
    [](const testing::TestParamInfo<HeaderFaultCase>& param) { return param.param.name; });

// Pixel rows the file does not hold are missing data and play dark, however
// far beyond its end the headers put them: only what the file holds is read.
struct MissingRowsCase {
    std::string name;
    bmptest::BmpSpec shape;
    std::vector<std::string> shown;  // the rows as they play, top first
};

// GoogleTest finds this overload by the type's namespace and shows the case's name in its output,
// in place of a dump of the object's bytes.
void PrintTo(const MissingRowsCase& testCase, std::ostream* out) { *out << testCase.name; }

bmptest::BmpSpec withPixelOffset(bmptest::BmpSpec shape, std::uint32_t offset) {
    shape.pixelOffset = offset;
    return shape;
}

// The two rows differ, so a test can tell which one was lost and whether they were swapped.
const std::vector<std::string> kTwoRows{"#.#.....................", "......................##"};
const std::string kDarkRow(common::kColumns, '.');

class MissingRows : public Playback, public testing::WithParamInterface<MissingRowsCase> {};

// Two full passes are compared, so a missing row has to be dark each time round and must not end
// playback after the first pass. The empty standard error shows that missing rows are not reported
// either.
TEST_P(MissingRows, PlayDarkAndThePlayerGoesOn) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    writeBitmap(GetParam().shape);
    startSimulator();
    startPlayback();

    const std::vector<std::string>& shown = GetParam().shown;
    ASSERT_TRUE(sim->waitForPackets(2 * shown.size())) << outputTail() << player->stderrText();
    std::vector<common::RowPacketBytes> expected;
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& row : shown) expected.push_back(playerPacket(litRow(row)));
    }
    EXPECT_EQ(firstPackets(expected.size()), expected);
    EXPECT_TRUE(player->running());
    EXPECT_EQ(player->stderrText(), "");
}

// Cut to 66 bytes, the file keeps 62 + 4: one stored row, the bottom one, so the top plays dark.
// Offset 70 is the first byte past the end. 70U << 20U is 70 MiB, and 4,000,000,000 does not fit a
// signed 32-bit integer, so an offset held in one would turn negative.
INSTANTIATE_TEST_SUITE_P(
    Player, MissingRows,
    testing::Values(
        // 62 header bytes and two rows of 4: the file is 70 bytes long.
        MissingRowsCase{"AllThere", bitmap(24, 2, kTwoRows), kTwoRows},
        // Rows are stored bottom first: the top row is the one cut off.
        MissingRowsCase{"CutInTheLastRow", cutTo(bitmap(24, 2, kTwoRows), 66), {kDarkRow, kTwoRows[1]}},
        MissingRowsCase{"PixelDataBeyond64MiB", withPixelOffset(bitmap(24, 2, kTwoRows), 70U << 20U),
                        {kDarkRow, kDarkRow}},
        MissingRowsCase{"PixelDataAtFourBillion", withPixelOffset(bitmap(24, 2, kTwoRows), 4'000'000'000U),
                        {kDarkRow, kDarkRow}},
        MissingRowsCase{"PixelDataJustPastTheEnd", withPixelOffset(bitmap(24, 2, kTwoRows), 70),
                        {kDarkRow, kDarkRow}}),
    [](const testing::TestParamInfo<MissingRowsCase>& param) { return param.param.name; });

// With no rows a pass is over at once, and a loop that simply began the next one would take a
// whole processor. Hence the limit of 0.2 of one over a second, measured after the last on-time
// line so that start-up is not counted.
TEST_F(Playback, EmptyBitmapIsPlayedWithoutSpinning) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(dir.writeFile("user.txt", userPatternText()));
    writeBitmap(bitmap(24, 0));
    startSimulator();
    startPlayback();

    ASSERT_TRUE(player->waitForStdout("onTime[23] = 2150\n"));
    EXPECT_LT(cpuShareOver(1000ms), 0.2);
    EXPECT_TRUE(player->running());
    EXPECT_EQ(player->stdoutText(), blahAndOnTimeLines(distinctMicros()));
    EXPECT_EQ(sim->openCount(), 0U);
    EXPECT_TRUE(dir.exists("user.txt"));  // no row, so no chance to show it
}

TEST_F(Playback, ModeOtherThanZeroHoldsTheRowUntilZero) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "5\n"));
    writeBitmap(bitmap(24, 10, kPicture));
    startSimulator();
    startPlayback();

    // The waiting line comes with the first poll, right after the row's values.
    const std::string waiting = blahAndOnTimeLines(distinctMicros()) + valuesLine(litRow(kPicture[0])) +
                                "Waiting for Mode 0, current mode: 5\n";
    ASSERT_TRUE(player->waitForStdout("Waiting for Mode 0, current mode: 5\n"));
    // The whole output can be compared because the waiting line comes back only after 500 more
    // polls. "Processing user image" must not be there yet: it is printed once the mode is 0.
    EXPECT_EQ(player->stdoutText(), waiting);
    EXPECT_EQ(sim->openCount(), 0U);

    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(sim->waitForPackets(1));
    EXPECT_EQ(firstPackets(1), std::vector{playerPacket(litRow(kPicture[0]))});
    ASSERT_TRUE(player->waitForStdout("Close Thing\n"));
    const std::string resumed = waiting + "Processing user image\n" + sendLines();
    EXPECT_EQ(player->stdoutText().substr(0, resumed.size()), resumed);
}

TEST_F(Playback, MissingModeFileIsReportedAndWaitedOut) {
    writeBitmap(bitmap(24, 10, kPicture));
    startSimulator();
    startPlayback();

    // The error stands twice because the first poll reads the file and the waiting line then reads
    // it again for the value it shows.
    const std::string alarm = "Error opening mode.txt\nError opening mode.txt\nWaiting for Mode 0, current mode: -1\n";
    ASSERT_TRUE(player->waitForStdout(alarm));
    // Ten errors are more than the alarm itself holds, so the player must still be polling after
    // its message.
    ASSERT_TRUE(player->waitForStdoutCount("Error opening mode.txt\n", 10));
    const std::string expected = blahAndOnTimeLines(distinctMicros()) + valuesLine(litRow(kPicture[0])) + alarm;
    EXPECT_EQ(player->stdoutText().substr(0, expected.size()), expected);
    EXPECT_EQ(sim->openCount(), 0U);

    ASSERT_TRUE(dir.writeFile("mode.txt", "0"));
    ASSERT_TRUE(sim->waitForPackets(2));
    EXPECT_EQ(firstPackets(2),
              (std::vector{playerPacket(litRow(kPicture[0])), playerPacket(litRow(kPicture[1]))}));
}

// The pattern's packets come first, framed by further rows: 7 before, the 8 pattern rows and 4
// after, 19 in all. The bitmap then starts with row 0, which was held back while the pattern was
// shown.
std::vector<common::RowPacketBytes> userPatternThenBitmapRows(std::size_t bitmapRows) {
    std::vector<common::RowPacketBytes> expected;
    for (const OnTimes& row : framedRows(kUserValues, distinctTicks(), true)) expected.push_back(playerPacket(row));
    for (std::size_t r = 0; r < bitmapRows; ++r) expected.push_back(playerPacket(litRow(kPicture[r])));
    return expected;
}

std::string gotIntLines() {
    std::string text = "Processing user image\n";
    for (const int value : kUserValues) text += "Got int: " + std::to_string(value) + "\n";
    return text;
}

// The values of row 0 are printed before the pattern is found, but the row is sent after it. Its
// send therefore follows the pattern with neither its values nor "Processing user image" printed
// again.
TEST_F(Playback, UserPatternIsShownOnceBeforeTheWaitingRow) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(dir.writeFile("user.txt", userPatternText()));
    writeBitmap(bitmap(24, 10, kPicture));
    startSimulator();
    startPlayback();

    ASSERT_TRUE(sim->waitForPackets(19 + 2));
    EXPECT_EQ(firstPackets(19 + 2), userPatternThenBitmapRows(2));
    EXPECT_FALSE(dir.exists("user.txt"));

    // The pattern's lines follow the row's values; each pattern row prints its
    // trace before its own send.
    const std::string out = player->stdoutText();
    std::string expected = blahAndOnTimeLines(distinctMicros()) + valuesLine(litRow(kPicture[0])) + gotIntLines();
    // The framing rows print their send lines only; a trace belongs to the eight pattern rows.
    for (int i = 0; i < 7; ++i) expected += sendLines();
    for (std::size_t j = 0; j < 8; ++j) {
        expected += patternTrace(kUserValues[2 * j], kUserValues[2 * j + 1], kUserRows[j], distinctTicks()) + sendLines();
    }
    for (int i = 0; i < 4; ++i) expected += sendLines();
    // The text stops at the line printed before packet 21 goes out, so nothing is compared that
    // the player may still have to print.
    expected += sendLines() + valuesLine(litRow(kPicture[1])) + "Processing user image\n";
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(countOf(out, "Got int: "), 16U);
}

// Whether the packets hold the 19 rows of the user pattern, in a row.
bool holdsUserPattern(const std::vector<common::RowPacketBytes>& packets) {
    std::vector<common::RowPacketBytes> pattern;
    for (const OnTimes& row : framedRows(kUserValues, distinctTicks(), true)) pattern.push_back(playerPacket(row));
    // The pattern may begin after any number of bitmap rows, so it is searched for as one unbroken
    // run; a bitmap row in between would make this false.
    return std::search(packets.begin(), packets.end(), pattern.begin(), pattern.end()) != packets.end();
}

// A pattern the player may not read (another user's file, mode 0600) is an
// operator's pattern all the same: it stays, and is shown once it can be read.
// The player runs as an ordinary user: root reads every file.
TEST_F(Playback, AUserPatternThePlayerMayNotReadStaysAndIsShownOnceReadable) {
    // Removing a file takes write permission on its directory, not on the file. Without this the
    // ordinary user could show the pattern but not delete user.txt afterwards.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(dir.writeFile("user.txt", userPatternText()));
    ASSERT_EQ(::chmod(dir.file("user.txt").c_str(), 0600), 0);
    writeBitmap(bitmap(24, 10, kPicture));
    startSimulator();
    test_support::SpawnOptions asUser;
    asUser.asOrdinaryUser = true;
    startPlayer({configOption(), bitmapOption(), portOption()}, asUser);

    // Several rows go by: the file is looked at before each and left alone.
    ASSERT_TRUE(sim->waitForPackets(4)) << outputTail();
    EXPECT_TRUE(dir.exists("user.txt"));
    EXPECT_FALSE(holdsUserPattern(packetBytes()));
    EXPECT_EQ(countOf(player->stdoutText(), "Got int: "), 0U);
    const std::string err = player->stderrText();
    // The file is looked at before each row, yet the complaint comes once. The count is still 1 at
    // the end, so showing the pattern adds no second message.
    EXPECT_EQ(countOf(err, "user.txt"), 1U) << err;
    EXPECT_NE(err.find(dir.file("user.txt").string() + ": cannot be opened (Permission denied); left in place"),
              std::string::npos)
        << err;

    ASSERT_EQ(::chmod(dir.file("user.txt").c_str(), 0644), 0);
    ASSERT_TRUE(test_support::waitUntil([&] { return holdsUserPattern(packetBytes()); })) << outputTail();
    EXPECT_FALSE(dir.exists("user.txt"));
    EXPECT_EQ(countOf(player->stdoutText(), "Got int: "), 16U);
    EXPECT_EQ(countOf(player->stderrText(), "user.txt"), 1U);
}

TEST_F(Playback, LiveModeInTheMiddlePausesTheUserPattern) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(dir.writeFile("user.txt", userPatternText()));
    writeBitmap(bitmap(24, 10, kPicture));
    // Seven packets are answered, and the eighth, the first pattern row, is left without its ACK.
    // That holds the player at a known place while the mode changes.
    silentAfter = 7;  // the blank row
    startSimulator();
    startPlayback();

    // The first pattern row waits for its ACK when the mode turns to 1.
    ASSERT_TRUE(test_support::waitUntil([&] { return playerWaitsOnSilentDevice(8); }));
    // The order matters: the mode has to be 1 before the ACKs come back, or the player could send
    // the second pattern row before it sees the change.
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    sim->setAckMode(display_sim::AckMode::handshake);

    // The second pattern row prints its trace, then waits for the mode.
    const std::string secondTrace = patternTrace(kUserValues[2], kUserValues[3], kUserRows[1], distinctTicks());
    ASSERT_TRUE(player->waitForStdout(secondTrace)) << outputTail();
    // Eight sends have opened the port eight times, so a ninth opening would mean the row went out
    // in mode 1. The call is expected to time out, which costs the test 300 ms on each run.
    EXPECT_FALSE(player->waitForStdoutCount("Open Thing\n", 9, 300ms));
    EXPECT_EQ(sim->packetCount(), 8U);
    // The trace is the last thing printed, so this wait is silent, unlike the one before a bitmap
    // row.
    EXPECT_TRUE(player->stdoutText().ends_with(secondTrace));

    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(sim->waitForPackets(19 + 1));
    // The full sequence shows that the pause neither dropped nor repeated a pattern row, and that
    // the held bitmap row still follows.
    EXPECT_EQ(firstPackets(19 + 1), userPatternThenBitmapRows(1));
}

}  // namespace
}  // namespace player_e2e
