/*
 * Sorts a command line into options and values in one forward walk, after an earlier scan for help
 * where the rules ask for it. Each option is matched to its spec and acts through its `take`, so
 * whatever that stored stays even if a later argument fails; callers should use it only when they
 * get ArgumentsRead back.
 */
#include "display_ctl/cli/option_reader.h"

#include <algorithm>

namespace display_ctl {

namespace {

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

bool isOption(std::string_view arg, ReadingRules::Options options) {
    switch (options) {
    case ReadingRules::Options::longOnes:
        // The length test keeps a bare "--" from counting as an option; "-5" and "-" are values
        // here too.
        return (arg.size() > 2 && arg.starts_with("--")) || arg == "-h";
    case ReadingRules::Options::everyDash:
        return arg.starts_with("-");
    case ReadingRules::Options::everyArgument:
        return true;
    case ReadingRules::Options::none:
        break;
    }
    return false;
}

// This scan does not know which arguments are option values, so under kFlagsOnly "--for --help"
// asks for help.
bool helpBeforeAnything(std::span<const std::string> args, ReadingRules::Help help) {
    if (help == ReadingRules::Help::inTurn) return false;
    for (const std::string& arg : args) {
        if (arg == "--" && help == ReadingRules::Help::firstBeforeDoubleDash) return false;
        if (isHelp(arg)) return true;
    }
    return false;
}

// The option `arg` names, with the value after '=' when it carries one.
const OptionSpec* matching(std::span<const OptionSpec> options, const std::string& arg,
                           std::optional<std::string>& inlineValue) {
    for (const OptionSpec& option : options) {
        if (arg == option.name) return &option;
        const bool takesValue = !option.valueMissing.empty();
        // The length is checked before the character after the name is read. "--wait=5" gives "5",
        // "--wait=" gives an empty value that still counts as given, and "--waiting" does not
        // match.
        if (takesValue && arg.size() > option.name.size() && arg.starts_with(option.name) &&
            arg[option.name.size()] == '=') {
            inlineValue = arg.substr(option.name.size() + 1);
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

std::variant<ArgumentsRead, HelpAsked, std::string> readOptions(std::span<const std::string> args,
                                                                std::span<const OptionSpec> options,
                                                                const ReadingRules& rules) {
    if (helpBeforeAnything(args, rules.help)) return HelpAsked{};
    ArgumentsRead read;
    bool optionsEnded = false;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (!optionsEnded && rules.doubleDashEndsOptions && arg == "--") {
            optionsEnded = true;
            ++i;
            continue;
        }
        if (optionsEnded || !isOption(arg, rules.options)) {
            // Leaves `i` on the value itself, so `next` tells the caller where the rest begins.
            if (rules.stopAtFirstValue) break;
            if (!rules.takesValues) return "takes no arguments, got '" + arg + "'";
            read.values.push_back(arg);
            ++i;
            continue;
        }
        ++i;
        if (rules.help == ReadingRules::Help::inTurn && isHelp(arg)) return HelpAsked{};
        std::optional<std::string> value;
        const OptionSpec* option = matching(options, arg, value);
        if (option == nullptr) return "unknown " + std::string(rules.unknownWord) + " '" + arg + "'";
        if (!option->valueMissing.empty() && !value) {
            // `i` already stands past the option, so reaching the end here means that no value
            // follows.
            if (i >= args.size()) return std::string(option->valueMissing);
            value = args[i++];
        }
        if (OptionProblem problem = option->take(value.value_or(std::string{}))) return std::move(*problem);
        if (option->endsReading) break;
    }
    read.next = i;
    return read;
}

}  // namespace display_ctl
