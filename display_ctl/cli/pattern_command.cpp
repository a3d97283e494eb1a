/*
 * Takes a user pattern from the command line, a file or standard input and submits it for the
 * image player. parsePatternArguments settles where the numbers come from and how long to wait,
 * but opens nothing; a file or standard input is read only in runPattern. There both sources end
 * as the same sixteen numbers, which go to submitUserPattern together with the wait policy. Its
 * outcome decides the message and the exit code.
 */
#include "display_ctl/cli/pattern_command.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "display_ctl/store/environment.h"
#include "display_ctl/store/numbers.h"
#include "platform/entry_reading.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// Dividing as a double keeps fractions, and the stream's default format drops trailing zeros:
// 30000 ms reads "30 s" and 1500 ms reads "1.5 s".
std::string secondsText(std::chrono::milliseconds limit) {
    std::ostringstream text;
    text << static_cast<double>(limit.count()) / 1000.0 << " s";
    return text.str();
}

// Returns the failure code so that a caller can report and leave in one statement.
int fail(const Environment& env, const std::string& problem) {
    env.err << "display_ctl pattern: " << problem << "\n";
    return kExitFailure;
}

// Standard input read up to the same bound as a file; false when it holds more.
bool readBounded(std::istream& stream, std::string& text, bool& tooBig) {
    constexpr std::size_t kBound = state::kPatternSourceRule.bound;
    // Asks for one byte more than allowed: if that byte arrives the input is too long, and the
    // rest need not be read.
    text.resize(kBound + 1);
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    tooBig = text.size() > kBound;
    // Input shorter than the buffer sets the stream's eof and fail bits, which is the normal case
    // here, so only the bad bit counts as a read error. Too much input is told through `tooBig`
    // alone, so a caller has to look at both.
    return !stream.bad();
}

// The pattern text from FILE or standard input ("-"): a regular file (a link
// to one is followed), at most 64 KiB.
std::optional<std::string> readPatternSource(const std::string& source, std::istream& in, std::string& problem) {
    if (source == "-") {
        std::string text;
        bool tooBig = false;
        if (!readBounded(in, text, tooBig)) {
            problem = "cannot read standard input";
            return std::nullopt;
        }
        if (tooBig) {
            problem = "standard input: more than " + std::to_string(state::kPatternSourceRule.bound) +
                      " bytes; a pattern is sixteen numbers";
            return std::nullopt;
        }
        return text;
    }
    // The same rule bounds the file and standard input, so a pattern's size limit does not depend
    // on where it comes from.
    platform::EntryReading file = platform::readEntry(source, state::kPatternSourceRule);
    switch (file.state) {
    case platform::EntryState::ok:
        return std::move(file.bytes);
    case platform::EntryState::missing:
        problem = "cannot read " + source;
        return std::nullopt;
    case platform::EntryState::tooBig:
        problem = source + ": larger than " + std::to_string(state::kPatternSourceRule.bound) +
                  " bytes; a pattern is sixteen numbers";
        return std::nullopt;
    case platform::EntryState::notRegular:
    case platform::EntryState::cannotOpen:
        break;
    }
    // Reached by the two states that break out of the switch; their message comes from the reason
    // the reading gives. With no default case, a compiler can warn when a new state is not
    // handled.
    problem = "cannot read " + file.reason;
    return std::nullopt;
}

}  // namespace

Parsed<PatternCommand> parsePatternArguments(std::span<const std::string> args) {
    PatternCommand command;
    // waitLimit alone cannot tell a --wait from its default, so the two options are noted
    // separately. The conflict is checked after the whole reading, which makes their order on the
    // command line irrelevant.
    bool sawWait = false;
    bool sawNoWait = false;
    const OptionSpec options[] = {
        {"--no-wait", {}, [&](const std::string&) -> OptionProblem {
             sawNoWait = true;
             return std::nullopt;
         }},
        {"--wait", "--wait needs a number of seconds", [&](const std::string& value) -> OptionProblem {
             std::string problem;
             const auto limit = parseSeconds(value, problem);
             if (!limit) return "--wait '" + value + "' " + problem;
             command.waitLimit = limit;
             sawWait = true;
             return std::nullopt;
         }},
        {"--from", "--from needs a file name, or '-' for standard input",
         [&](const std::string& value) -> OptionProblem {
             if (value.empty()) return "--from needs a file name, or '-' for standard input";
             command.source = value;
             return std::nullopt;
         }},
    };
    // Under the default rules "-1" and a lone "-" are values, so negative numbers work without
    // "--".
    auto reading = readOptions(args, options);
    auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<PatternCommand>(std::move(reading));
    std::vector<std::string>& values = read->values;
    if (sawWait && sawNoWait) {
        return std::string("--wait and --no-wait exclude each other");
    }
    if (sawNoWait) {
        // No limit at all is how --no-wait is passed on; runPattern copies it into the wait
        // policy.
        command.waitLimit = std::nullopt;
    }
    // A lone "-" is turned into a source before the numbers are counted. After a --from it stays a
    // value, so "--from FILE -" is refused below as giving both.
    if (!command.source && values.size() == 1 && values.front() == "-") {
        command.source = "-";
        values.clear();
    }
    if (command.source) {
        if (!values.empty()) {
            return std::string("give the sixteen numbers or --from, not both");
        }
        return command;
    }
    if (values.size() != kPatternNumbers) {
        return "needs 16 numbers, got " + std::to_string(values.size());
    }
    PatternNumbers numbers{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string problem;
        const auto value = parseInteger(values[i], problem);
        if (!value) {
            // Counts from 1 for the reader: a bad third argument is reported as "number 3".
            return "number " + std::to_string(i + 1) + " '" + values[i] + "' " + problem;
        }
        numbers[i] = *value;
    }
    // Set only after all the numbers were read. On success a command has either numbers or a
    // source, and runPattern chooses by that.
    command.numbers = numbers;
    return command;
}

std::string patternHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] pattern [--wait SECONDS | --no-wait] [--] N1 ... N16
       display_ctl [--dir DIR] pattern [--wait SECONDS | --no-wait] --from FILE

Hands the image player a 24 x 8 user pattern (user.txt in the state directory).
It shows the pattern once, framed by solid bars, before its next bitmap row
while the mode is 0, and then deletes the file.

The sixteen integers are two per pattern row, top row first: the first lights
columns 0-11 by its bits 0-11, the second columns 12-23. Only bits 0-11 count,
higher bits are ignored: 4095 lights a whole half, and so does -1.

A pattern that the image player has not taken yet is never replaced:
display_ctl waits for the player to take it, and fails if it does not.
  --wait SECONDS  how long to wait for a pending pattern (default 30)
  --no-wait       fail at once when a pattern is pending
  --from FILE     read the sixteen integers from FILE, separated by white space;
                  '-' (or a lone '-' instead of the numbers) reads standard input
  --              ends the options; numbers may start with '-' in any case
)HELP";
}

int runPattern(const PatternCommand& command, const fs::path& stateDir, const Environment& env) {
    PatternNumbers numbers{};
    if (command.numbers) {
        numbers = *command.numbers;
    } else {
        // value_or returns a temporary string; binding it to a const reference keeps it alive to
        // the end of this block. Standard input is the fallback for a command with neither numbers
        // nor a source.
        const std::string& source = command.source.value_or("-");
        const std::string sourceName = source == "-" ? "standard input" : source;
        std::string problem;
        const std::optional<std::string> text = readPatternSource(source, env.in, problem);
        if (!text) {
            return fail(env, problem);
        }
        std::string error;
        const auto parsed = parsePatternText(*text, error);
        if (!parsed) {
            // Names the source in front of the parse error, so the user can tell which input was
            // wrong.
            return fail(env, sourceName + ": " + error);
        }
        numbers = *parsed;
    }
    // Used only in the messages below; submitUserPattern gets the state directory itself.
    const fs::path path = stateDir / kUserPatternFileName;
    WaitPolicy policy;
    policy.limit = command.waitLimit;
    policy.pollInterval = env.patternPollInterval;
    // The notice goes to the error stream, which leaves standard output to the result. It
    // dereferences waitLimit, so it may be called only when there is a limit to wait for.
    const auto announceWait = [&] {
        env.err << "display_ctl pattern: a user pattern is pending in " << path.string() << "; waiting up to "
                << secondsText(*command.waitLimit) << " for the image player to take it\n";
    };
    const SubmitResult result = submitUserPattern(stateDir, numbers, policy, announceWait);
    switch (result.outcome) {
    case SubmitOutcome::submitted:
        // Shows the pattern drawn from the numbers just submitted, not from the file, which the
        // player may already have taken and deleted.
        env.out << "user pattern submitted: " << path.string() << "\n" << renderUserPattern(numbers);
        return kExitSuccess;
    case SubmitOutcome::refusedNotRegular:
        return fail(env, result.error);
    case SubmitOutcome::refusedPending:
        return fail(env,
                    "a user pattern is already pending in " + path.string() + "; not replacing it (--no-wait)");
    case SubmitOutcome::timedOut:
        // Like the notice, this message needs a set waitLimit, as a time-out presupposes a limit.
        return fail(env,
                    "the user pattern pending in " + path.string() + " was not taken within " +
                        secondsText(*command.waitLimit) +
                        " (is the image player running, with mode 0?); the new pattern was not submitted");
    case SubmitOutcome::failed:
        break;
    }
    // Reached by the failed outcome alone, with the error text that the submission gave.
    return fail(env, result.error);
}

}  // namespace display_ctl
