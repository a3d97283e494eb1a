// The manual pattern and the performance readout, end to end: the real
// bitmap_player against the display simulator.
#include <csignal>
#include <filesystem>
#include <optional>

#include "devices/serial.h"
#include "common/player_faults.h"
#include "tests/support/player_e2e.h"

namespace player_e2e {
namespace {

using namespace std::chrono_literals;

// On-times whose ticks (value / 50) are the bytes a careless port would eat or
// translate: 0x03 (Ctrl+C), 0x0A and 0x0D (line ends), 0x11 and 0x13 (XON and
// XOFF), 0x7F, 0xFF, and 1310 = 0x051E, a value that needs both bytes.
const std::vector<unsigned> kTrickyMicros = [] {
    std::vector<unsigned> micros{150, 500, 650, 850, 950, 6350, 12750, 65535};
    // The columns after the first eight get 1000, which is 20 ticks. For 65535 the division drops
    // a remainder of 35, since 1310 * 50 = 65500.
    micros.resize(common::kColumns, 1000);
    return micros;
}();

// Reads kTrickyMicros and so must stay below it: within one file, such objects are initialized in
// the order of their definitions.
const OnTimes kTrickyTicks = [] {
    OnTimes ticks{};
    for (std::size_t c = 0; c < common::kColumns; ++c) ticks[c] = static_cast<std::uint16_t>(kTrickyMicros[c] / 50);
    return ticks;
}();

// Bits above 11 (4096, and 65535's upper bits) are ignored.
const std::array<int, 16> kArgs{4095, 4095, 1, 2048, 170, 0, 0, 2730, 65535, 0, 0, 0, 3, 5, 4096, 6};
// The rows kArgs light: bit b of a row's first number is column b, of its second column 12 + b.
const std::array<std::string_view, 8> kArgRows{
    "########################",  // 4095 4095
    "#......................#",  // 1 2048
    ".#.#.#.#................",  // 170 0
    ".............#.#.#.#.#.#",  // 0 2730
    "############............",  // 65535 0: its bits above 11 are ignored
    "........................",  // 0 0
    "##..........#.#.........",  // 3 5
    ".............##.........",  // 4096 6: 4096 is bit 12 alone, ignored
};

std::vector<std::string> argStrings() {
    std::vector<std::string> strings;
    for (const int value : kArgs) strings.push_back(std::to_string(value));
    return strings;
}

// The options come first on the command line and the sixteen numbers follow them.
std::vector<std::string> withArgs(std::vector<std::string> options) {
    const std::vector<std::string> args = argStrings();
    options.insert(options.end(), args.begin(), args.end());
    return options;
}

common::performanceData performanceRecord(std::uint32_t loops, std::uint16_t fifty) {
    common::performanceData record;
    record.num_loops = loops;
    record.fifty_micros = fifty;
    // The reserved bytes are not zero, yet no expected output in these tests mentions them.
    record.reserved = {0xAB, 0xCD};
    return record;
}

std::vector<common::RowPacketBytes> expectedPackets() {
    std::vector<common::RowPacketBytes> packets;
    // Passing false gives the 15 rows of a pattern without a closing block, in sending order. Each
    // is then turned into the 56 bytes that go over the line.
    for (const OnTimes& row : framedRows(kArgs, kTrickyTicks, false)) packets.push_back(playerPacket(row));
    return packets;
}

std::string expectedPatternOutput() {
    std::string text = blahAndOnTimeLines(kTrickyMicros);
    // The six solid rows and the blank one have no trace, so they add only the lines of a send.
    for (int i = 0; i < 7; ++i) text += sendLines();
    // Row j uses the numbers at 2j and 2j + 1: row 1 is 1 and 2048, drawn as kArgRows[1]. Each
    // trace stands right before the lines of its own send, so the traces must not all be printed
    // ahead of the sending.
    for (std::size_t j = 0; j < 8; ++j) text += patternTrace(kArgs[2 * j], kArgs[2 * j + 1], kArgRows[j], kTrickyTicks) + sendLines();
    return text;
}

using ManualPattern = PlayerE2E;

TEST_F(ManualPattern, SendsFifteenExactPacketsAndPrintsTheRate) {
    ASSERT_TRUE(dir.writeFile("config.txt", configText(kTrickyMicros)));
    // Gives the rate expected at the end: 1000 / 400 = 2.5.
    record = performanceRecord(1000, 400);
    startSimulator({}, "COM3");  // the default port name
    startPlayer(withArgs({configOption()}));

    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    EXPECT_TRUE(exit->exitedWith(0)) << player->stderrText();

    const std::vector<common::RowPacketBytes> packets = packetBytes();
    ASSERT_EQ(packets.size(), 15U);
    // The solid row, byte by byte.
    const common::RowPacketBytes solid{'K',  'Z',  'R',  'W',  0x01, 0x00, 0x20, 0x03, 0x03, 0x00, 0x0A, 0x00, 0x0D, 0x00,
                               0x11, 0x00, 0x13, 0x00, 0x7F, 0x00, 0xFF, 0x00, 0x1E, 0x05, 0x14, 0x00, 0x14, 0x00,
                               0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00,
                               0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00, 0x14, 0x00};
    // The literal checks the byte order without the helpers behind expectedPackets(): 0x1E 0x05 is
    // 1310 with the low byte first, and 0x14 0x00 is 20.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packets[i], solid) << "packet " << i;
    EXPECT_EQ(packets, expectedPackets());
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});

    EXPECT_EQ(player->stdoutText(),
              expectedPatternOutput() + "pData.num_loops = 1000    pData.fifty_micros = 400   Rate: 2.500000\n\n");
    EXPECT_EQ(player->stderrText(), "");
}

TEST_F(ManualPattern, ZeroFiftyMicrosPrintsARateOfZero) {
    ASSERT_TRUE(dir.writeFile("config.txt", configText(kTrickyMicros)));
    // A floating-point 77 / 0 would print as infinity, so the expected 0.000000 needs zero to be
    // handled apart.
    record = performanceRecord(77, 0);
    startSimulator();
    startPlayer(withArgs({configOption(), portOption()}));
    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    EXPECT_TRUE(exit->exitedWith(0));
    EXPECT_TRUE(player->stdoutText().ends_with(
        "Close Thing\npData.num_loops = 77    pData.fifty_micros = 0   Rate: 0.000000\n\n"));
}

struct ConfigFaultCase {
    std::string name;
    std::optional<std::string> content;  // nullopt: no configuration file
    common::PlayerFault fault;
    // How many values are echoed before the player gives up: none without a file, otherwise 24,
    // failed reads included.
    std::size_t blahLines;
};

std::string numbersWithoutFinalLineEnd() {
    std::string text = configText(std::vector<unsigned>(24, 1000));
    // Removes the final line end. All 24 numbers are still there, but the text now stops right
    // behind the last digit, which is refused as a width mismatch.
    text.pop_back();
    return text;
}

// PlayerE2E is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second testing::Test base.
class ConfigFault : public PlayerE2E, public testing::WithParamInterface<ConfigFaultCase> {};

TEST_P(ConfigFault, EndsWithItsMessageBeforeTouchingThePort) {
    const ConfigFaultCase& c = GetParam();
    if (c.content) {
        ASSERT_TRUE(dir.writeFile("config.txt", *c.content));
    }
    // The port is there and ready, so a player that carried on after the fault would be able to
    // open it and be counted.
    startSimulator();
    startPlayer(withArgs({configOption(), portOption()}));

    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    EXPECT_TRUE(exit->exitedWith(1));
    EXPECT_EQ(player->stderrText(), std::string(common::faultMessage(c.fault)) + "\n");
    EXPECT_EQ(countOf(player->stdoutText(), "Blah "), c.blahLines);
    // The echo appears while the file is being read, but the on-time lines belong to an accepted
    // configuration and must be missing here.
    EXPECT_EQ(countOf(player->stdoutText(), "onTime["), 0U);
    // The process has ended: whatever it did to the port has happened.
    EXPECT_EQ(sim->openCount(), 0U);
    EXPECT_EQ(sim->packetCount(), 0U);
}

// With 23 numbers, the 24th read meets the end of the text and is echoed all the same, which makes
// 24 lines. In the last case the z stops the third read, and the 24 good numbers behind it don't
// help.
INSTANTIATE_TEST_SUITE_P(
    Player, ConfigFault,
    testing::Values(ConfigFaultCase{"Missing", std::nullopt, common::PlayerFault::configCannotOpen, 0},
                    ConfigFaultCase{"TwentyThree", configText(std::vector<unsigned>(23, 1000)),
                                    common::PlayerFault::configWidthMismatch, 24},
                    ConfigFaultCase{"NoLineEndAfterTheLast", numbersWithoutFinalLineEnd(),
                                    common::PlayerFault::configWidthMismatch, 24},
                    ConfigFaultCase{"Letter", "1000 1000 z\n" + configText(std::vector<unsigned>(24, 1000)),
                                    common::PlayerFault::configUnreadable, 24}),
    [](const testing::TestParamInfo<ConfigFaultCase>& param) { return param.param.name; });

TEST_F(ManualPattern, BusyPortIsRetriedQuietlyUntilReleased) {
    ASSERT_TRUE(dir.writeFile("config.txt", configText(kTrickyMicros)));
    record = performanceRecord(1000, 400);
    startSimulator();
    std::string error;
    // While holder has the port open, the player's own attempts to open it fail.
    std::optional<devices::SerialPort> holder = devices::SerialPort::open(dir.file(kSimPort).string(), &error);
    ASSERT_TRUE(holder) << error;

    startPlayer(withArgs({configOption(), portOption()}));
    ASSERT_TRUE(player->waitForStdout("Trying Hard!\n"));
    // Measured over one second of a busy port: staying under 20 percent of the processor means the
    // player pauses between attempts instead of spinning.
    EXPECT_LT(cpuShareOver(1000ms), 0.2);
    EXPECT_EQ(sim->packetCount(), 0U);

    // Closes the port. Nothing else tells the player, which has to find out through its next
    // attempt.
    holder.reset();
    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    EXPECT_TRUE(exit->exitedWith(0)) << player->stderrText();
    EXPECT_EQ(packetBytes(), expectedPackets());
    const std::string out = player->stdoutText();
    // Both messages appear once, however many attempts failed. "Open Thing" appears 15 times, once
    // for each row, so the retries don't repeat it either.
    EXPECT_EQ(countOf(out, "Couldn't open SIMPORT\n"), 1U);
    EXPECT_EQ(countOf(out, "Trying Hard!\n"), 1U);
    EXPECT_EQ(countOf(out, "Open Thing\n"), 15U);
    // A result of 0 means the output begins with this text: the failure belongs to the first row,
    // directly after the configuration lines.
    EXPECT_TRUE(out.find(blahAndOnTimeLines(kTrickyMicros) + "Open Thing\nCouldn't open SIMPORT\nTrying Hard!\n") == 0)
        << out.substr(0, 2000);
}

TEST_F(ManualPattern, UnplugMidPatternLosesAndCutsNoPacket) {
    ASSERT_TRUE(dir.writeFile("config.txt", configText(kTrickyMicros)));
    // Five rows are acknowledged and then the device stops answering. This holds the player at a
    // known point, so the unplugging can't fall into the middle of a write.
    silentAfter = 5;
    record = performanceRecord(1000, 400);
    startSimulator();
    startPlayer(withArgs({configOption(), portOption()}));

    // The sixth row waits for its ACK when the adapter is pulled.
    ASSERT_TRUE(test_support::waitUntil([&] { return playerWaitsOnSilentDevice(6); }));
    ASSERT_TRUE(sim->unplug());
    // The player must have noticed the loss before the adapter comes back; otherwise the message
    // counts below would depend on timing.
    ASSERT_TRUE(player->waitForStdout("Trying Hard!\n"));
    // Has to come before the replug, or the reopened port would leave the player waiting on a
    // silent device again.
    sim->setAckMode(display_sim::AckMode::handshake);
    std::string error;
    ASSERT_TRUE(sim->replug(&error)) << error;

    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    EXPECT_TRUE(exit->exitedWith(0)) << player->stderrText();
    // The same 15 packets as in an undisturbed run: the sixth row is there once and whole.
    EXPECT_EQ(packetBytes(), expectedPackets());
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    const std::string out = player->stdoutText();
    // Still one line for each row, so reopening the port for the sixth row prints no second "Open
    // Thing".
    EXPECT_EQ(countOf(out, "Open Thing\n"), 15U);
    EXPECT_EQ(countOf(out, "Couldn't open SIMPORT\n"), 1U);
    EXPECT_EQ(countOf(out, "Trying Hard!\n"), 1U);
    EXPECT_TRUE(out.ends_with("pData.num_loops = 1000    pData.fifty_micros = 400   Rate: 2.500000\n\n"));
}

TEST_F(ManualPattern, ReadoutThatCannotOpenThePortPrintsZerosAndFails) {
    ASSERT_TRUE(dir.writeFile("config.txt", configText(kTrickyMicros)));
    // Fourteen rows are acknowledged, so the player is held at the fifteenth, with only the
    // readout left after it.
    silentAfter = 14;
    startSimulator();
    startPlayer(withArgs({configOption(), portOption()}));

    // While the last row waits for its ACK, the port's entry turns into a
    // dangling link (an unplugged adapter): the row still goes out on the
    // open descriptor, and the readout's open afterwards fails.
    ASSERT_TRUE(test_support::waitUntil([&] { return playerWaitsOnSilentDevice(15); }));
    // The old entry has to go first, because create_symlink fails when the name exists.
    std::filesystem::remove(dir.file(kSimPort));
    std::filesystem::create_symlink(dir.file("unplugged-adapter"), dir.file(kSimPort));
    // The device may answer only now. Any earlier, the player could reach the readout while the
    // port could still be opened.
    sim->setAckMode(display_sim::AckMode::handshake);

    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    // The failed readout alone makes the exit status 1, although every row was sent.
    EXPECT_TRUE(exit->exitedWith(1));
    // The last packet left before the player ended; the device may still be
    // taking it in.
    EXPECT_TRUE(sim->waitForPackets(15, std::chrono::seconds(20)));
    EXPECT_EQ(packetBytes(), expectedPackets());
    // "Couldn't open" directly follows the last "Close Thing", and no "Trying Hard!" comes after
    // it: unlike a row, the readout is not retried. The record is still printed, with zeros.
    EXPECT_TRUE(player->stdoutText().ends_with(
        "Close Thing\nCouldn't open SIMPORT\npData.num_loops = 0    pData.fifty_micros = 0   Rate: 0.000000\n\n"))
        << player->stdoutText();
}

TEST_F(ManualPattern, TerminationWhileWaitingForAckLeavesThePortToAnOrdinaryUser) {
    ASSERT_TRUE(dir.writeFile("config.txt", configText(kTrickyMicros)));
    record = performanceRecord(1000, 400);
    display_sim::SimulatorOptions options;
    // Silent from the start, so the first row is never acknowledged and the signal arrives during
    // that wait.
    options.ackMode = display_sim::AckMode::silent;
    startSimulator(options);
    test_support::SpawnOptions asUser;
    // A privileged process can open a terminal that was left in exclusive mode, so only an
    // ordinary user's second run tells whether the port is really free.
    asUser.asOrdinaryUser = true;

    startPlayer(withArgs({configOption(), portOption()}), asUser);
    ASSERT_TRUE(player->waitForStdout("Waiting for ACK\n"));
    ASSERT_TRUE(player->sendSignal(SIGTERM));
    const auto killed = player->waitForExit();
    ASSERT_TRUE(killed) << outputTail();
    // The process must die of the signal itself rather than exit with a status, so freeing the
    // port can't depend on a normal end of the program.
    EXPECT_TRUE(killed->killedBy(SIGTERM));

    // A second run by the same ordinary user gets the port at its first try.
    sim->setAckMode(display_sim::AckMode::handshake);
    startPlayer(withArgs({configOption(), portOption()}), asUser);
    const auto exit = player->waitForExit();
    ASSERT_TRUE(exit) << outputTail();
    EXPECT_TRUE(exit->exitedWith(0)) << player->stderrText();
    // No retry message means that the first attempt to open the port succeeded.
    EXPECT_EQ(countOf(player->stdoutText(), "Trying Hard!"), 0U);
    // Exactly one pattern's worth of packets, so the killed run left neither a whole packet nor a
    // part of one in the list.
    EXPECT_EQ(packetBytes(), expectedPackets());
}

}  // namespace
}  // namespace player_e2e
