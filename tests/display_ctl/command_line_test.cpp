// Checking of numbers and of the display_ctl command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "display_ctl/cli/cli.h"
#include "display_ctl/store/numbers.h"

namespace display_ctl {
namespace {

using ::testing::HasSubstr;

// One row for parseInteger: either `value` holds the expected number, or it is nullopt and
// `problem` holds the expected reason. Rows that parse leave `problem` empty, and that empty
// string is not compared with anything.
struct IntegerCase {
    std::string text;
    std::optional<int> value;
    std::string problem;  // expected problem when value is nullopt
};

class IntegerParsing : public ::testing::TestWithParam<IntegerCase> {};

// The result is compared as an optional, so one check covers both a wrong number and a wrong
// accept or refusal. The reason is compared only for refused text; what `problem` holds after a
// success is left open here.
TEST_P(IntegerParsing, AcceptsDecimalIntegersOnly) {
    const IntegerCase& c = GetParam();
    std::string problem;
    EXPECT_EQ(parseInteger(c.text, problem), c.value);
    if (!c.value) {
        EXPECT_EQ(problem, c.problem);
    }
}

// The rows sit on both sides of each edge. 2147483647 is accepted and 2147483648, one more, is out
// of range; -99999999999999999999 does not fit 64 bits either and must still be called out of
// range, not malformed. The lowest int is written as -2147483647 - 1 because 2147483648 is no int
// literal, so negating it would give a wider type. A single sign and leading zeros are fine ("+7",
// "007"), but the whole text must be the number: a blank before or after it, or a tail as in
// "12abc", refuses it.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerParsing,
    ::testing::Values(IntegerCase{"0", 0, ""}, IntegerCase{"4095", 4095, ""}, IntegerCase{"-1", -1, ""},
                      IntegerCase{"+7", 7, ""}, IntegerCase{"007", 7, ""}, IntegerCase{"65535", 65535, ""},
                      IntegerCase{"2147483647", 2147483647, ""}, IntegerCase{"-2147483648", -2147483647 - 1, ""},
                      IntegerCase{"2147483648", std::nullopt, "is out of range (-2147483648 to 2147483647)"},
                      IntegerCase{"-99999999999999999999", std::nullopt,
                                  "is out of range (-2147483648 to 2147483647)"},
                      IntegerCase{"", std::nullopt, "is empty, not an integer"},
                      IntegerCase{"-", std::nullopt, "is not an integer"},
                      IntegerCase{"1.5", std::nullopt, "is not an integer"},
                      IntegerCase{"0x10", std::nullopt, "is not an integer"},
                      IntegerCase{" 1", std::nullopt, "is not an integer"},
                      IntegerCase{"1 ", std::nullopt, "is not an integer"},
                      IntegerCase{"12abc", std::nullopt, "is not an integer"},
                      IntegerCase{"--1", std::nullopt, "is not an integer"}));

// One `problem` string serves every call, so after a refusal it must hold that call's reason and
// not an earlier one.
TEST(NumberRanges, IntegerInRangeAndSeconds) {
    std::string problem;
    // The bounds are inclusive: 127 passes as the upper limit and 128 is the first number refused,
    // with the limits quoted in the reason.
    EXPECT_EQ(parseIntegerIn("127", 0, 127, problem), 127);
    EXPECT_EQ(parseIntegerIn("128", 0, 127, problem), std::nullopt);
    EXPECT_EQ(problem, "is not in 0-127");
    // Text that is no integer at all keeps parseInteger's wording; the range is named only when
    // there is a number to compare with it.
    EXPECT_EQ(parseIntegerIn("x", 0, 127, problem), std::nullopt);
    EXPECT_EQ(problem, "is not an integer");

    // Seconds may have a fraction and come back as whole milliseconds, so "0.25" gives 250. Zero
    // is a valid time, not a missing one.
    EXPECT_EQ(parseSeconds("30", problem), std::chrono::milliseconds{30000});
    EXPECT_EQ(parseSeconds("0.25", problem), std::chrono::milliseconds{250});
    EXPECT_EQ(parseSeconds("0", problem), std::chrono::milliseconds{0});
    // "inf" and "nan" are listed because the standard floating-point parsers read them as numbers,
    // yet neither can become a count of milliseconds. "5s" shows that a unit after the number is
    // not skipped.
    for (const char* bad : {"", "-1", "abc", "5s", "inf", "nan"}) {
        EXPECT_EQ(parseSeconds(bad, problem), std::nullopt) << bad;
        EXPECT_EQ(problem, "is not a number of seconds") << bad;
    }
    // The exponent form is read as a number, so this is refused for its size alone: a week is
    // 604,800 seconds and 1e9 is far beyond it. The reason therefore differs from the one for
    // malformed text above.
    EXPECT_EQ(parseSeconds("1e9", problem), std::nullopt);
    EXPECT_EQ(problem, "is more than a week");
}

// `head` followed by `numbers` padded with zeros to sixteen numbers.
std::vector<std::string> sixteen(std::vector<std::string> head, std::vector<std::string> numbers = {}) {
    // Missing places are filled with "0": {"1", "2", "x3"} becomes those three and thirteen zeros.
    // The count is then right, so a case built this way fails on the bad number or option it is
    // about. More than sixteen would be cut off without notice.
    numbers.resize(16, "0");
    head.insert(head.end(), numbers.begin(), numbers.end());
    return head;
}

// `a` is taken by value, so it can be extended and returned while the caller's list stays as it
// was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `args` holds the words after the program's name, which is why an empty list stands for a call
// without a command.
struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // the exact usage line
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// The ASSERT has to come first: std::get throws if the command line was accepted and the variant
// holds something else.
TEST_P(UsageErrors, AreReportedWithTheReason) {
    const auto parsed = parseCommandLine(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    EXPECT_EQ(std::get<UsageError>(parsed).message, GetParam().message);
}

// Messages start with "display_ctl:" until a command is recognised and with "display_ctl NAME:"
// afterwards, and the help hint follows the same split. 4294967296 is 2 to the 32nd, which would
// wrap to 0 if cut to 32 bits. After "--" even "--no-wait" is a plain value; with fifteen zeros
// behind it the count is sixteen, so the complaint is about number 1, not the count. A single dash
// starts a value too: "-x" is a bad number, and "-1" as VELOCITY fails on its range. The
// 256-character name is one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageErrors,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "display_ctl: no command given (see 'display_ctl --help')"},
        UsageCase{"UnknownCommand", {"moed"}, "display_ctl: unknown command 'moed' (see 'display_ctl --help')"},
        UsageCase{"UnknownGlobalOption", {"--x", "mode"}, "display_ctl: unknown option '--x' (see 'display_ctl --help')"},
        UsageCase{"DirWithoutValue", {"--dir"}, "display_ctl: --dir needs a directory (see 'display_ctl --help')"},
        UsageCase{"ModeNotInteger",
                  {"mode", "1.5"},
                  "display_ctl mode: '1.5' is not an integer (see 'display_ctl mode --help')"},
        UsageCase{"ModeWord", {"mode", "live"}, "display_ctl mode: 'live' is not an integer (see 'display_ctl mode --help')"},
        UsageCase{"ModeTooBig",
                  {"mode", "4294967296"},
                  "display_ctl mode: '4294967296' is out of range (-2147483648 to 2147483647) (see 'display_ctl mode "
                  "--help')"},
        UsageCase{"ModeTwoValues",
                  {"mode", "1", "2"},
                  "display_ctl mode: takes one integer, got 2 arguments (see 'display_ctl mode --help')"},
        UsageCase{"ModeUnknownOption", {"mode", "--now"}, "display_ctl mode: unknown option '--now' (see 'display_ctl mode --help')"},
        UsageCase{"PatternFifteen",
                  {"pattern", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"},
                  "display_ctl pattern: needs 16 numbers, got 15 (see 'display_ctl pattern --help')"},
        UsageCase{"PatternBadNumber",
                  sixteen({"pattern"}, {"1", "2", "x3"}),
                  "display_ctl pattern: number 3 'x3' is not an integer (see 'display_ctl pattern --help')"},
        UsageCase{"PatternSingleDashWord",
                  sixteen({"pattern"}, {"-x"}),
                  "display_ctl pattern: number 1 '-x' is not an integer (see 'display_ctl pattern --help')"},
        UsageCase{"PatternOptionAfterDashDash",
                  concat({"pattern", "--", "--no-wait"}, std::vector<std::string>(15, "0")),
                  "display_ctl pattern: number 1 '--no-wait' is not an integer (see 'display_ctl pattern --help')"},
        UsageCase{"PatternWaitAndNoWait",
                  sixteen({"pattern", "--wait", "5", "--no-wait"}),
                  "display_ctl pattern: --wait and --no-wait exclude each other (see 'display_ctl pattern --help')"},
        UsageCase{"PatternBadWait",
                  sixteen({"pattern", "--wait=soon"}),
                  "display_ctl pattern: --wait 'soon' is not a number of seconds (see 'display_ctl pattern --help')"},
        UsageCase{"PatternFromAndNumbers",
                  {"pattern", "--from", "f.txt", "1"},
                  "display_ctl pattern: give the sixteen numbers or --from, not both (see 'display_ctl pattern --help')"},
        UsageCase{"PatternUnknownOption",
                  sixteen({"pattern", "--force"}),
                  "display_ctl pattern: unknown option '--force' (see 'display_ctl pattern --help')"},
        UsageCase{"NoteOneValue", {"note", "60"}, "display_ctl note: needs NOTE and VELOCITY (see 'display_ctl note --help')"},
        UsageCase{"NoteTooHigh",
                  {"note", "128", "1"},
                  "display_ctl note: NOTE '128' is not in 0-127 (see 'display_ctl note --help')"},
        UsageCase{"VelocityNegative",
                  {"note", "60", "-1"},
                  "display_ctl note: VELOCITY '-1' is not in 0-127 (see 'display_ctl note --help')"},
        UsageCase{"NoteBadChannel",
                  {"note", "--channel", "16", "60", "1"},
                  "display_ctl note: --channel '16' is not in 0-15 (see 'display_ctl note --help')"},
        UsageCase{"NoteBadPort",
                  {"note", "--port=-2", "60", "1"},
                  "display_ctl note: --port '-2' is not in 0-2147483647 (see 'display_ctl note --help')"},
        UsageCase{"NoteOffWithoutNote", {"note", "--off"}, "display_ctl note: --off needs NOTE and optionally VELOCITY (see 'display_ctl note --help')"},
        UsageCase{"FifoWithNote",
                  {"note", "--fifo", "1", "2"},
                  "display_ctl note: --fifo takes only a port number (see 'display_ctl note --help')"},
        UsageCase{"PortsWithArgument", {"ports", "all"}, "display_ctl ports: takes no arguments, got 'all' (see 'display_ctl ports --help')"},
        UsageCase{"MidiWithoutName", {"midi", "1"}, "display_ctl midi: needs N and NAME (quote a NAME with spaces) (see 'display_ctl midi --help')"},
        UsageCase{"MidiNameInTwoWords", {"midi", "1", "Launchkey", "Mini"}, "display_ctl midi: needs N and NAME (quote a NAME with spaces) (see 'display_ctl midi --help')"},
        UsageCase{"MidiBlankName", {"midi", "1", "  "}, "display_ctl midi: NAME must be one line of 1 to 255 characters (see 'display_ctl midi --help')"},
        UsageCase{"MidiNameOnTwoLines", {"midi", "1", "a\nb"}, "display_ctl midi: NAME must be one line of 1 to 255 characters (see 'display_ctl midi --help')"},
        UsageCase{"MidiNameTooLong", {"midi", "1", std::string(256, 'k')}, "display_ctl midi: NAME must be one line of 1 to 255 characters (see 'display_ctl midi --help')"},
        UsageCase{"MidiClearWithName", {"midi", "1", "x", "--clear"}, "display_ctl midi: --clear takes only the input number N (see 'display_ctl midi --help')"},
        UsageCase{"MidiBadNumber", {"midi", "-1", "x"}, "display_ctl midi: N '-1' is not in 0-2147483647 (see 'display_ctl midi --help')"},
        UsageCase{"HelpUnknownTopic", {"help", "play"}, "display_ctl help: no command 'play' (see 'display_ctl help --help')"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Unwraps a command line that should parse. GoogleTest's ASSERT macros need a void function, so a
// usage error is recorded with ADD_FAILURE, which shows its message, and an empty Invocation is
// returned in its place.
Invocation parsedOk(const std::vector<std::string>& args) {
    auto parsed = parseCommandLine(args);
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        ADD_FAILURE() << error->message;
        return {};
    }
    return std::get<Invocation>(parsed);
}

// Each std::get here also checks which command was recognised, as it throws on any other
// alternative.
TEST(CommandLine, ModeShowAndSetIncludingNegativeValues) {
    // No value means show the mode, so `newMode` must be empty and not 0, which is itself a mode
    // that can be set.
    EXPECT_EQ(std::get<ModeCommand>(parsedOk({"mode"}).command).newMode, std::nullopt);
    EXPECT_EQ(std::get<ModeCommand>(parsedOk({"mode", "1"}).command).newMode, 1);
    // A negative number is taken as the value without help from "--"; the next line shows that the
    // separator is allowed all the same.
    EXPECT_EQ(std::get<ModeCommand>(parsedOk({"mode", "-1"}).command).newMode, -1);
    EXPECT_EQ(std::get<ModeCommand>(parsedOk({"mode", "--", "-5"}).command).newMode, -5);
    // --dir belongs to the tool, so it stands before the command. Both spellings, with a blank and
    // with "=", must give the same kind of path.
    const Invocation withDir = parsedOk({"--dir", "/tmp/x", "mode", "0"});
    EXPECT_EQ(withDir.stateDir, std::filesystem::path("/tmp/x"));
    EXPECT_EQ(parsedOk({"--dir=/tmp/y", "mode"}).stateDir, std::filesystem::path("/tmp/y"));
}

TEST(CommandLine, PatternNumbersMayStartWithMinusAndOptionsMayComeAnywhere) {
    // Three numbers and thirteen times -2048 make the sixteen; --no-wait stands among them and
    // must not be counted. That is why "+3" is expected at index 2, right after 4095.
    const auto args = concat({"pattern", "-1", "4095", "--no-wait", "+3"}, std::vector<std::string>(13, "-2048"));
    const auto command = std::get<PatternCommand>(parsedOk(args).command);
    // Stops the test before the optional is dereferenced below, which would be undefined if it
    // were empty.
    ASSERT_TRUE(command.numbers.has_value());
    EXPECT_EQ((*command.numbers)[0], -1);
    EXPECT_EQ((*command.numbers)[1], 4095);
    EXPECT_EQ((*command.numbers)[2], 3);
    EXPECT_EQ((*command.numbers)[15], -2048);
    // An empty limit means --no-wait was given. It is not a sign of a missing option, since the
    // parser itself fills in 30 seconds when neither option is present.
    EXPECT_EQ(command.waitLimit, std::nullopt);

    // "2.5" is used up as the value of --wait, and "--" ends the options, so the sixteen zeros
    // behind it are still exactly sixteen.
    const auto waited = std::get<PatternCommand>(parsedOk(sixteen({"pattern", "--wait", "2.5", "--"})).command);
    EXPECT_EQ(waited.waitLimit, std::chrono::milliseconds{2500});
    const auto byDefault = std::get<PatternCommand>(parsedOk(sixteen({"pattern"})).command);
    EXPECT_EQ(byDefault.waitLimit, std::chrono::milliseconds{30000});
}

// A lone "-" is neither an option nor a bad number: it is stored as the source, just as --from=-
// stores it. The parser only records the name, and the test creates no p.txt.
TEST(CommandLine, PatternSources) {
    EXPECT_EQ(std::get<PatternCommand>(parsedOk({"pattern", "--from", "p.txt"}).command).source, "p.txt");
    EXPECT_EQ(std::get<PatternCommand>(parsedOk({"pattern", "--from=-"}).command).source, "-");
    EXPECT_EQ(std::get<PatternCommand>(parsedOk({"pattern", "-"}).command).source, "-");
}

TEST(CommandLine, NoteForms) {
    // Mixes the two spellings of an option with a value; "2" must go to --port, leaving 60 and 100
    // as note and velocity.
    const auto on = std::get<NoteCommand>(parsedOk({"note", "--port", "2", "--channel=3", "60", "100"}).command);
    EXPECT_EQ(on.kind, NoteKind::on);
    EXPECT_EQ(on.port, 2);
    EXPECT_EQ(on.channel, 3);
    EXPECT_EQ(on.note, 60);
    EXPECT_EQ(on.velocity, 100);
    // With --off the velocity may be left out and is then 0.
    const auto off = std::get<NoteCommand>(parsedOk({"note", "--off", "61"}).command);
    EXPECT_EQ(off.kind, NoteKind::off);
    EXPECT_EQ(off.note, 61);
    EXPECT_EQ(off.velocity, 0);
    // With --fifo the lone number is the port, not a note; without a number the port is 0.
    const auto fifo = std::get<NoteCommand>(parsedOk({"note", "--fifo", "4"}).command);
    EXPECT_EQ(fifo.kind, NoteKind::fifoOnly);
    EXPECT_EQ(fifo.port, 4);
    EXPECT_EQ(std::get<NoteCommand>(parsedOk({"note", "--fifo"}).command).port, 0);
}

TEST(CommandLine, MidiNameForms) {
    // The name is a single argument with a blank in it; split into two words it is a usage error
    // in the table above.
    const auto named = std::get<MidiNameCommand>(parsedOk({"midi", "2", "Launchkey Mini"}).command);
    EXPECT_EQ(named.port, 2);
    EXPECT_EQ(named.name, "Launchkey Mini");
    // --clear may stand before the number. The empty `name` is what marks a clear, as a blank name
    // is refused when one is given.
    const auto cleared = std::get<MidiNameCommand>(parsedOk({"midi", "--clear", "3"}).command);
    EXPECT_EQ(cleared.port, 3);
    EXPECT_EQ(cleared.name, std::nullopt);
    // Without "--" a name that begins with a dash could be taken for an option. Input 0 is the
    // lowest number allowed.
    EXPECT_EQ(std::get<MidiNameCommand>(parsedOk({"midi", "0", "--", "-dash-"}).command).name, "-dash-");
}

TEST(CommandLine, HelpOnTheToolAndOnEveryCommand) {
    // An empty topic stands for help on the tool as a whole.
    EXPECT_EQ(std::get<HelpCommand>(parsedOk({"--help"}).command).topic, "");
    EXPECT_EQ(std::get<HelpCommand>(parsedOk({"-h"}).command).topic, "");
    EXPECT_EQ(std::get<HelpCommand>(parsedOk({"help"}).command).topic, "");
    // The topic is a std::string, not a char pointer, so that it can be appended to the usage text
    // below. The three ways of asking must all lead to the same topic.
    for (const std::string topic : {"mode", "pattern", "ports", "note", "midi"}) {
        EXPECT_EQ(std::get<HelpCommand>(parsedOk({topic, "--help"}).command).topic, topic);
        EXPECT_EQ(std::get<HelpCommand>(parsedOk({topic, "-h"}).command).topic, topic);
        EXPECT_EQ(std::get<HelpCommand>(parsedOk({"help", topic}).command).topic, topic);
        EXPECT_THAT(helpText(topic, "/d"), HasSubstr("Usage: display_ctl [--dir DIR] " + topic));
    }
    // The parser accepts numbers outside 0 to 4095, so the help has to say which part counts: -1
    // and 4095, for example, have the same bits 0-11.
    EXPECT_THAT(helpText("pattern", "/d"), HasSubstr("Only bits 0-11 count"));
    // The directory passed in must show up in the general help, so the user sees which one is in
    // use.
    EXPECT_THAT(helpText("", "/state/here"), HasSubstr("now /state/here"));
}

}  // namespace
}  // namespace display_ctl
