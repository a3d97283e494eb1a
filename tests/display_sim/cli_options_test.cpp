/*
 * Checks how command-line arguments turn into either a filled CommandLine or an error text, the
 * two alternatives of the variant that parseCommandLine returns. Accepted input goes through the
 * helper parsed(), which unwraps the CommandLine so that the tests can compare single fields.
 * Refused input is checked on the variant itself, with exact messages in one table and only a
 * non-empty reason in the parameterised suite. The last test covers the text line that describes
 * one received packet.
 */
#include "display_sim/cli_options.h"

#include <gtest/gtest.h>

namespace display_sim {
namespace {

using namespace std::chrono_literals;

// A refusal is reported as a non-fatal failure with the parser's message, and a default
// CommandLine is returned so that std::get cannot throw and the calling test runs on.
CommandLine parsed(const std::vector<std::string>& arguments) {
    auto result = parseCommandLine(arguments);
    EXPECT_TRUE(std::holds_alternative<CommandLine>(result))
        << (std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "");
    return std::holds_alternative<CommandLine>(result) ? std::get<CommandLine>(result) : CommandLine{};
}

TEST(DisplaySimCommandLine, DefaultsToAHandshakingCom3) {
    const CommandLine line = parsed({});
    EXPECT_TRUE(line.simulator.stateDir.empty());
    EXPECT_EQ(line.simulator.portName, "COM3");
    EXPECT_EQ(line.simulator.ackMode, AckMode::handshake);
    EXPECT_EQ(line.simulator.ackDelay, 0ms);
    EXPECT_TRUE(line.simulator.noise.empty());
    EXPECT_FALSE(line.simulator.performance.has_value());
    EXPECT_FALSE(line.exitAfterPackets.has_value());
    EXPECT_FALSE(line.help);
}

TEST(DisplaySimCommandLine, TakesEveryOption) {
    // No option names the periodic mode: giving --ack-every both selects it and sets its interval.
    const CommandLine line =
        parsed({"--dir", "/tmp/x", "--port", "COM7", "--ack-delay", "60", "--ack-every", "20", "--noise", "15,0xFF",
                "--perf", "1000,200,3,5", "--perf-after", "2", "--record", "/tmp/x/rec.txt", "--count", "9"});
    EXPECT_EQ(line.simulator.stateDir, "/tmp/x");
    EXPECT_EQ(line.simulator.portName, "COM7");
    EXPECT_EQ(line.simulator.ackDelay, 60ms);
    EXPECT_EQ(line.simulator.ackMode, AckMode::periodic);
    EXPECT_EQ(line.simulator.ackEvery, 20ms);
    // Noise bytes are read as hexadecimal with or without a 0x prefix, so "15" becomes 0x15 and
    // not decimal 15.
    EXPECT_EQ(line.simulator.noise, (std::vector<std::uint8_t>{0x15, 0xFF}));
    ASSERT_TRUE(line.simulator.performance.has_value());
    EXPECT_EQ(line.simulator.performance->record.num_loops, 1000U);
    EXPECT_EQ(line.simulator.performance->record.fifty_micros, 200U);
    // The first two numbers of --perf fill the record and the remaining ones are piece sizes, here
    // 3 + 5 = 8 bytes.
    EXPECT_EQ(line.simulator.performance->pieces, (std::vector<std::size_t>{3, 5}));
    EXPECT_EQ(line.simulator.performance->afterPackets, 2U);
    EXPECT_EQ(line.recordFile, "/tmp/x/rec.txt");
    EXPECT_EQ(line.exitAfterPackets, 9U);
    // Needs a parse of its own, because --silent and --ack-every both decide ackMode.
    EXPECT_EQ(parsed({"--silent"}).simulator.ackMode, AckMode::silent);
    const CommandLine drawing =
        parsed({"--draw", "--colour", "--full-scale", "20", "--png", "/tmp/x/p.png", "--png-every", "24", "--baud", "115200",
                "--png-rows", "32"});
    EXPECT_TRUE(drawing.draw);
    EXPECT_TRUE(drawing.colour);
    EXPECT_EQ(drawing.fullScale, 20);
    EXPECT_EQ(drawing.pngFile, "/tmp/x/p.png");
    EXPECT_EQ(drawing.pngEvery, 24U);
    EXPECT_EQ(drawing.pngRows, 32U);
    // Zero is what an absent --png-rows leaves behind; an explicit 0 is refused in the suite
    // below.
    EXPECT_EQ(parsed({}).pngRows, 0U);
    EXPECT_EQ(drawing.simulator.lineBaud, 115200U);
    EXPECT_TRUE(parsed({"--help"}).help);
}

TEST(DisplaySimCommandLine, TakesValuesGluedWithAnEqualsSignAndVersion) {
    const CommandLine line = parsed({"--count=3", "--port=COM5", "--silent", "--dir=/tmp/y", "--noise=06"});
    EXPECT_EQ(line.exitAfterPackets, 3U);
    EXPECT_EQ(line.simulator.portName, "COM5");
    EXPECT_EQ(line.simulator.stateDir, "/tmp/y");
    EXPECT_EQ(line.simulator.ackMode, AckMode::silent);
    EXPECT_EQ(line.simulator.noise, (std::vector<std::uint8_t>{0x06}));
    EXPECT_TRUE(parsed({"--version"}).version);
    // Parsing twice in one process starts afresh each time.
    EXPECT_EQ(parsed({"--count", "4"}).exitAfterPackets, 4U);
}

TEST(DisplaySimCommandLine, NamesTheUnknownOptionWhereverItStands) {
    // Each entry pairs the arguments with the exact message. The offending option is named without
    // its glued value, so --bogus=1 is reported as --bogus, and valid options before it do not
    // hide it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port", "COM4", "--bogus=1"}, "unknown option --bogus"},
        {{"--count", "2", "--draw", "-x"}, "unknown option -x"},
        {{"--port"}, "option --port needs a value"},
        {{"--silent", "--count"}, "option --count needs a value"},
        {{"--count", "2", "extra"}, "unexpected argument extra"},
        {{"--count=x"}, "bad value for --count: x"},
    };
    for (const auto& [arguments, message] : cases) {
        const auto result = parseCommandLine(arguments);
        // Has to be fatal, since std::get on the other alternative would throw; the expected
        // message identifies the failing entry.
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << message;
        EXPECT_EQ(std::get<std::string>(result), message);
    }
}

class DisplaySimBadCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DisplaySimBadCommandLine, IsRefusedWithAReason) {
    const auto result = parseCommandLine(GetParam());
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_FALSE(std::get<std::string>(result).empty());
}

// Covers malformed values and options that lack their partner, such as --perf-after without --perf
// or --png-rows without --png. Noise "100" is hexadecimal 0x100 and does not fit in a byte, and
// the pieces 5,5 add up to 10 where the accepted 3,5 add up to 8.
INSTANTIATE_TEST_SUITE_P(Refused, DisplaySimBadCommandLine,
                         ::testing::Values(std::vector<std::string>{"--port"}, std::vector<std::string>{"--bogus", "1"},
                                           std::vector<std::string>{"--port", "a/b"},
                                           std::vector<std::string>{"--ack-delay", "-5"},
                                           std::vector<std::string>{"--ack-every", "0"},
                                           std::vector<std::string>{"--noise", "1G"},
                                           std::vector<std::string>{"--noise", "100"},
                                           std::vector<std::string>{"--perf", "1000"},
                                           std::vector<std::string>{"--perf", "1,2,5,5"},
                                           std::vector<std::string>{"--perf-after", "3"},
                                           std::vector<std::string>{"--count", "x"}, std::vector<std::string>{"COM3"},
                                           std::vector<std::string>{"--baud", "0"},
                                           std::vector<std::string>{"--full-scale", "70000"},
                                           std::vector<std::string>{"--png-every", "5"},
                                           std::vector<std::string>{"--png-rows", "5"},
                                           std::vector<std::string>{"--png", "/tmp/x.png", "--png-rows", "0"}));

TEST(DisplaySimPacketLine, ShowsNumberCommandArgumentAndAllOnTimes) {
    ReceivedPacket packet;
    packet.number = 12;
    packet.row.command = 2;
    packet.row.argument = 0;
    // Every column gets a different value, so a dropped or swapped column changes the text. The
    // literal below ends at 230, which ties it to 24 columns.
    for (std::size_t c = 0; c < common::kColumns; ++c) packet.row.onTimes[c] = static_cast<std::uint16_t>(c * 10);
    EXPECT_EQ(packetLine(packet),
              "12 cmd 2 arg 0 | 0 10 20 30 40 50 60 70 80 90 100 110 120 130 140 150 160 170 180 190 200 210 220 230");
}

}  // namespace
}  // namespace display_sim
