/*
 * Checks the player's command line as a table: each case hands an argument list to
 * parseCommandLine and compares the chosen names, the count of pattern arguments, the
 * manual-pattern answer and the message text. A second table checks how one pattern argument
 * becomes a number. The defaults are pinned too: a list that leaves an option out expects
 * config.txt, images2.bmp or COM3 in its place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/options.h"

namespace player {
namespace {

// The arguments stand without a program name, so the first string is already the first one parsed.
struct OptionsCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string configFile;
    std::string bitmapFile;
    std::string port;
    std::size_t patternCount;
    bool manual;
    std::string messages;
};

// The whole message for one refused argument, quoted in full: "-xyz" is not cut to "-x". A change
// to the usage text has to be made here as well.
std::string unsupported(const std::string& argument) {
    return "Argument '" + argument +
           "' not supported\nSupported arguments:\n-c\tConfiguration file\n-b\tBitmap file\n-p\tCOM port\n\n";
}

std::vector<std::string> numbers(int count) {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back(std::to_string(i));
    return result;
}

std::vector<std::string> join(std::vector<std::string> front, const std::vector<std::string>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

class CommandLine : public testing::TestWithParam<OptionsCase> {};

TEST_P(CommandLine, GivesOptionsPatternArgumentsAndMessages) {
    const OptionsCase& c = GetParam();
    std::vector<const char*> argv;
    // The pointers borrow from the case's own strings, which outlive the call; copying each string
    // in the loop would leave them dangling.
    for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
    const ParsedCommandLine parsed = parseCommandLine(argv);
    EXPECT_EQ(parsed.options.configFile, c.configFile);
    EXPECT_EQ(parsed.options.bitmapFile, c.bitmapFile);
    EXPECT_EQ(parsed.options.port, c.port);
    EXPECT_EQ(parsed.options.patternArguments.size(), c.patternCount);
    EXPECT_EQ(parsed.options.wantsManualPattern(), c.manual);
    EXPECT_EQ(parsed.messages, c.messages);
}

// Sixteen pattern arguments ask for the manual pattern, while 15 and 17 are counted but give
// false. Options and refused arguments ahead of them do not count: "-x" and sixteen numbers still
// give 16.
INSTANTIATE_TEST_SUITE_P(
    Player, CommandLine,
    testing::Values(
        OptionsCase{"Defaults", {}, "config.txt", "images2.bmp", "COM3", 0, false, ""},
        OptionsCase{"AllThree", {"-cmy.cfg", "-bpic.bmp", "-pCOM4"}, "my.cfg", "pic.bmp", "COM4", 0, false, ""},
        OptionsCase{"LaterOptionWins", {"-pCOM4", "-pCOM7"}, "config.txt", "images2.bmp", "COM7", 0, false, ""},
        OptionsCase{"BareLetterSetsEmptyName", {"-c"}, "", "images2.bmp", "COM3", 0, false, ""},
        OptionsCase{"PathAsPort", {"-p/dev/ttyUSB0"}, "config.txt", "images2.bmp", "/dev/ttyUSB0", 0, false, ""},
        OptionsCase{"UnsupportedIsSkipped", {"-x", "-pCOM9"}, "config.txt", "images2.bmp", "COM9", 0, false,
                    unsupported("-x")},
        OptionsCase{"UnsupportedWithValue", {"-xyz"}, "config.txt", "images2.bmp", "COM3", 0, false,
                    unsupported("-xyz")},
        OptionsCase{"LoneDash", {"-"}, "config.txt", "images2.bmp", "COM3", 0, false, unsupported("-")},
        OptionsCase{"UnsupportedThenSixteen", join({"-x"}, numbers(16)), "config.txt", "images2.bmp", "COM3", 16,
                    true, unsupported("-x")},
        OptionsCase{"Fifteen", numbers(15), "config.txt", "images2.bmp", "COM3", 15, false, ""},
        OptionsCase{"Sixteen", join({"-pCOM5"}, numbers(16)), "config.txt", "images2.bmp", "COM5", 16, true, ""},
        OptionsCase{"Seventeen", numbers(17), "config.txt", "images2.bmp", "COM3", 17, false, ""},
        // Scanning stops at the first argument without a dash: a later "-p" is a pattern argument.
        OptionsCase{"ScanStopsAtFirstNonOption", {"5", "-pCOM4"}, "config.txt", "images2.bmp", "COM3", 2, false,
                    ""}),
    [](const testing::TestParamInfo<OptionsCase>& param) { return param.param.name; });

struct AtoiCase {
    std::string text;
    int value;
};

class PatternArgument : public testing::TestWithParam<AtoiCase> {};

TEST_P(PatternArgument, ReadsLikeAtoi) { EXPECT_EQ(patternArgumentValue(GetParam().text), GetParam().value); }

// Reading stops at the first character that is no digit, so "0x10" gives 0. 4294967297 is 2^32 + 1
// and gives 1: the value wraps to its low 32 bits and is not capped.
INSTANTIATE_TEST_SUITE_P(Player, PatternArgument,
                         testing::Values(AtoiCase{"4095", 4095}, AtoiCase{"0", 0}, AtoiCase{"  12", 12},
                                         AtoiCase{"+7", 7}, AtoiCase{"-1", -1}, AtoiCase{"12abc", 12},
                                         AtoiCase{"abc", 0}, AtoiCase{"", 0}, AtoiCase{"0x10", 0},
                                         AtoiCase{"4294967297", 1}));

}  // namespace
}  // namespace player
