// The one way display_ctl reads the options of its command line: the tool's
// own (before the command) and every command's (after its name).
//
// How this works
// - A command lists its options (name, whether it takes a value, what to do
//   with it) and the rules its arguments follow (ReadingRules); readOptions()
//   walks the arguments once, in order, and hands each option to its `take`
//   as it comes, so the first problem met is the one reported.
// - An option taking a value is "--name VALUE" or "--name=VALUE"; the value
//   after a space is taken whatever it looks like ("--dir --help" names a
//   directory "--help"). A flag matches only its exact name.
// - The result is the values (arguments that are no option) in order, a
//   request for the command's help, or one problem phrase; the caller puts
//   the phrase into its usage line ("display_ctl mode: ... (see ...)").
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace display_ctl {

// -h or --help was given: show the command's help instead.
struct HelpAsked {};

// What parsing a command's arguments gives: the command, a request for its
// help, or the problem phrase for the usage line.
template <typename Command>
using Parsed = std::variant<Command, HelpAsked, std::string>;

// nullopt when the option was taken, else the problem phrase.
using OptionProblem = std::optional<std::string>;

struct OptionSpec {
    std::string_view name;  // "--wait"
    // The problem when the option ends the command line without its value;
    // empty for a flag, which takes no value.
    std::string_view valueMissing;
    // Called with the value ("" for a flag) when the option is met.
    std::function<OptionProblem(const std::string& value)> take;
    // Reading stops after this option (--version): the rest is left unread.
    bool endsReading = false;
};

struct ReadingRules {
    // Which arguments are options; the others are values.
    enum class Options {
        longOnes,      // "--name" (and -h): "-1" is a value
        everyDash,     // every argument that starts with '-'
        everyArgument, // a command that takes no values at all
        none,          // a command without options
    };
    // When -h or --help counts.
    enum class Help {
        inTurn,               // where it comes, as an option
        firstBeforeDoubleDash,// anywhere before a "--", before anything is read
        firstAnywhere,        // anywhere, before anything is read
    };
    Options options = Options::longOnes;
    Help help = Help::inTurn;
    bool doubleDashEndsOptions = true;   // "--" ends the options; else it is read like any argument
    bool takesValues = true;             // false: the first value is refused ("takes no arguments")
    bool stopAtFirstValue = false;       // the tool's own options end at the command's name
    std::string_view unknownWord = "option";  // "unknown option '--x'"
};

// A command that takes flags only (status --json, monitor --for N): every
// argument starting with '-' is an option, "--" included; help only before a "--".
inline constexpr ReadingRules kFlagsOnly{.options = ReadingRules::Options::everyDash,
                                         .help = ReadingRules::Help::firstBeforeDoubleDash,
                                         .doubleDashEndsOptions = false,
                                         .takesValues = false};

struct ArgumentsRead {
    std::vector<std::string> values;
    std::size_t next = 0;  // index of the first argument not read
};

// The rules of a command that takes no arguments: -h or --help anywhere asks
// for its help, any other argument is refused.
inline constexpr ReadingRules kNoArguments{.options = ReadingRules::Options::none,
                                           .help = ReadingRules::Help::firstAnywhere,
                                           .doubleDashEndsOptions = false,
                                           .takesValues = false};

std::variant<ArgumentsRead, HelpAsked, std::string> readOptions(std::span<const std::string> args,
                                                                std::span<const OptionSpec> options,
                                                                const ReadingRules& rules = {});

}  // namespace display_ctl

namespace display_ctl {

// The help request or the problem of a reading, as what a command's parse
// gives (for a reading that did not end with its arguments).
template <typename Command>
Parsed<Command> unread(std::variant<ArgumentsRead, HelpAsked, std::string>&& reading) {
    if (std::holds_alternative<HelpAsked>(reading)) return HelpAsked{};
    return std::get<std::string>(std::move(reading));
}

}  // namespace display_ctl
