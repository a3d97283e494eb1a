/*
 * Turns an argument list into one typed command and runs it against the state directory, talking
 * to the user through the streams in Environment. runDisplayCtl calls parseCommandLine, which
 * consumes the options before the command name and gives the rest to that command's parser; the
 * type held by the resulting variant then selects a run function. The parsers written here touch
 * no files, so a usage error they find leaves the state directory as it was. Parse problems end in
 * the usage exit status, while failures in the run functions go through fail() and end in the
 * failure status.
 */
#include "display_ctl/cli.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <string_view>

#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "display_ctl/console_server.h"
#include "display_ctl/midi_note.h"
#include "display_ctl/numbers.h"
#include "display_ctl/port_listing.h"
#include "common/version_line.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// A MIDI data byte carries seven bits, its top bit being kept for status bytes, so notes and
// velocities both end at 127.
constexpr int kMidiDataMax = 127;
// Channels count from 0, as in the low four bits of a MIDI status byte; the channel that
// instruments commonly label 1 is 0 here.
constexpr int kMidiChannelMax = 15;
// The largest value of a 32-bit int, so a port number that passes the range check also fits the
// int it is stored in.
constexpr int kPortMax = 2147483647;
constexpr std::size_t kMidiNameMax = 255;  // with its line end, within the 256 bytes the bridge reads

// Strips spaces and tabs from both ends and nothing else: "  Desk Piano\t" becomes "Desk Piano",
// and a text of blanks alone becomes empty. Line ends are left in place so that parseMidiName can
// still see and refuse them.
std::string trimmedName(const std::string& text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ---- parsing ---------------------------------------------------------------

UsageError usage(std::string_view command, const std::string& problem) {
    // An empty command stands for the program itself: the problem "no command given" becomes
    // "display_ctl: no command given (see 'display_ctl --help')". With a command, both the prefix
    // and the hint name it.
    const std::string who = command.empty() ? "display_ctl" : "display_ctl " + std::string(command);
    return {who + ": " + problem + " (see '" + who + " --help')"};
}

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }
// The length test keeps a bare "--" from counting as an option; ArgScanner gives that word its own
// meaning.
bool isLongOption(std::string_view arg) { return arg.size() > 2 && arg.starts_with("--"); }

// Walks the arguments of one command: options first or mixed in, "--" ends
// them, and everything else is a value.
class ArgScanner {
public:
    // The vector is held by reference, so it must outlive the scanner and stay unchanged while it
    // is walked. `first` may equal its size, in which case next() reports the end at once.
    ArgScanner(const std::vector<std::string>& args, std::size_t first) : args_(args), next_(first) {}

    // The next argument and whether it is an option; false at the end.
    bool next(std::string& arg, bool& isOption) {
        if (next_ >= args_.size()) {
            return false;
        }
        arg = args_[next_++];
        if (!optionsEnded_ && arg == "--") {
            optionsEnded_ = true;
            // Recurses one level at most, because optionsEnded_ is now set and a second "--" is
            // handed out as an ordinary value.
            return next(arg, isOption);
        }
        // Of the words with a single dash only "-h" is an option. "-5" therefore reaches the
        // command as a value without needing "--" before it, and "-x" does too, to be refused
        // there as a number. Once "--" has passed, even "--wait" is a value.
        isOption = !optionsEnded_ && (isLongOption(arg) || arg == "-h");
        return true;
    }

    // For an option taking a value: "--name=value" or "--name value".
    // Returns false when `arg` is not that option; sets `missing` when the
    // value is absent.
    bool valueOf(const std::string& arg, std::string_view name, std::string& value, bool& missing) {
        // Cleared on each call, so one flag can serve a whole chain of valueOf() tests without
        // carrying over an earlier answer.
        missing = false;
        if (arg == name) {
            if (next_ >= args_.size()) {
                missing = true;
                return true;
            }
            // The following word is taken as it stands, even when it looks like an option: "--from
            // --wait" asks for a file named "--wait". Moving next_ past it keeps next() from
            // handing it out again.
            value = args_[next_++];
            return true;
        }
        // The character after the name has to be '=', so "--waiting" does not match "--wait".
        // "--wait=" does match and yields an empty value with `missing` false, which leaves the
        // judgement of empty values to the caller.
        if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
            value = arg.substr(name.size() + 1);
            return true;
        }
        return false;
    }

private:
    const std::vector<std::string>& args_;
    std::size_t next_;
    bool optionsEnded_ = false;
};

struct CommandArgs {
    bool help = false;
    std::vector<std::string> values;
};

using CommandParse = std::variant<Command, UsageError>;

// Without a value the result is a ModeCommand that holds no number, which runMode takes as a
// request to show the mode; with one it is a request to set it. Arguments are judged from left to
// right, so an unknown option before --help is reported and the help is not shown.
CommandParse parseMode(const std::vector<std::string>& args, std::size_t first) {
    ArgScanner scanner{args, first};
    std::vector<std::string> values;
    std::string arg;
    bool isOption = false;
    while (scanner.next(arg, isOption)) {
        if (isOption && isHelp(arg)) {
            return HelpCommand{"mode"};
        }
        if (isOption) {
            return usage("mode", "unknown option '" + arg + "'");
        }
        values.push_back(arg);
    }
    if (values.empty()) {
        return ModeCommand{};
    }
    if (values.size() > 1) {
        return usage("mode", "takes one integer, got " + std::to_string(values.size()) + " arguments");
    }
    std::string problem;
    const auto mode = parseInteger(values.front(), problem);
    if (!mode) {
        return usage("mode", "'" + values.front() + "' " + problem);
    }
    return ModeCommand{mode};
}

// Gathers options and values in whatever order they come and settles conflicts only after the
// loop, since --from may stand before or after the numbers. A command that comes back successfully
// has either its source or its numbers filled in by this function, not both, and runPattern relies
// on one of them.
CommandParse parsePattern(const std::vector<std::string>& args, std::size_t first) {
    ArgScanner scanner{args, first};
    PatternCommand command;
    std::vector<std::string> values;
    bool sawWait = false;
    bool sawNoWait = false;
    std::string arg;
    bool isOption = false;
    while (scanner.next(arg, isOption)) {
        if (!isOption) {
            values.push_back(arg);
            continue;
        }
        if (isHelp(arg)) {
            return HelpCommand{"pattern"};
        }
        std::string value;
        bool missing = false;
        if (arg == "--no-wait") {
            sawNoWait = true;
        } else if (scanner.valueOf(arg, "--wait", value, missing)) {
            if (missing) {
                return usage("pattern", "--wait needs a number of seconds");
            }
            std::string problem;
            const auto limit = parseSeconds(value, problem);
            if (!limit) {
                return usage("pattern", "--wait '" + value + "' " + problem);
            }
            // A repeated --wait simply overwrites the limit, so the last one counts.
            command.waitLimit = limit;
            sawWait = true;
        } else if (scanner.valueOf(arg, "--from", value, missing)) {
            // An empty name, as in "--from=", is refused here, so it never reaches the file reader
            // as a path.
            if (missing || value.empty()) {
                return usage("pattern", "--from needs a file name, or '-' for standard input");
            }
            command.source = value;
        } else {
            return usage("pattern", "unknown option '" + arg + "'");
        }
    }
    if (sawWait && sawNoWait) {
        return usage("pattern", "--wait and --no-wait exclude each other");
    }
    // An empty limit is how the command says "do not wait". When neither option was given, the
    // limit that PatternCommand starts with stays in force.
    if (sawNoWait) {
        command.waitLimit = std::nullopt;
    }
    // The scanner treats a lone "-" as a value, so it has to be turned into a source here.
    // Clearing the values matters: otherwise the next check would see a source and a value
    // together and refuse the command.
    if (!command.source && values.size() == 1 && values.front() == "-") {
        command.source = "-";
        values.clear();
    }
    if (command.source) {
        if (!values.empty()) {
            return usage("pattern", "give the sixteen numbers or --from, not both");
        }
        return command;
    }
    // This must come before the loop below, which uses the position of each value as an index into
    // the fixed-size array.
    if (values.size() != kPatternNumbers) {
        return usage("pattern", "needs 16 numbers, got " + std::to_string(values.size()));
    }
    PatternNumbers numbers{};
    // Positions in messages count from 1, so a bad values[2] is reported as number 3. The array is
    // copied into the command only after the last value has parsed.
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string problem;
        const auto value = parseInteger(values[i], problem);
        if (!value) {
            return usage("pattern", "number " + std::to_string(i + 1) + " '" + values[i] + "' " + problem);
        }
        numbers[i] = *value;
    }
    command.numbers = numbers;
    return command;
}

// Parses three forms: a Note On, a Note Off with --off, and the bare creation of a stream with
// --fifo. The flags are only recorded in the loop and the values are judged afterwards, so "60 100
// --off" means the same as "--off 60 100".
CommandParse parseNote(const std::vector<std::string>& args, std::size_t first) {
    ArgScanner scanner{args, first};
    NoteCommand command;
    // Kept apart from command.port so that a port given as 0 can be told from no port at all when
    // --fifo brings a number of its own.
    std::optional<int> portOption;
    bool off = false;
    bool fifo = false;
    std::vector<std::string> values;
    std::string arg;
    bool isOption = false;
    while (scanner.next(arg, isOption)) {
        if (!isOption) {
            values.push_back(arg);
            continue;
        }
        if (isHelp(arg)) {
            return HelpCommand{"note"};
        }
        std::string value;
        bool missing = false;
        std::string problem;
        if (arg == "--off") {
            off = true;
        } else if (arg == "--fifo") {
            fifo = true;
        } else if (scanner.valueOf(arg, "--port", value, missing)) {
            // A missing value is not parsed, which leaves `problem` empty; the message below
            // therefore switches to a fixed text in that case.
            portOption = missing ? std::nullopt : parseIntegerIn(value, 0, kPortMax, problem);
            if (!portOption) {
                return usage("note", missing ? "--port needs a port number" : "--port '" + value + "' " + problem);
            }
        } else if (scanner.valueOf(arg, "--channel", value, missing)) {
            const auto channel = missing ? std::nullopt : parseIntegerIn(value, 0, kMidiChannelMax, problem);
            if (!channel) {
                return usage("note",
                             missing ? "--channel needs a channel 0-15" : "--channel '" + value + "' " + problem);
            }
            command.channel = *channel;
        } else {
            return usage("note", "unknown option '" + arg + "'");
        }
    }
    command.port = portOption.value_or(0);
    if (fifo) {
        if (off || values.size() > 1) {
            return usage("note", "--fifo takes only a port number");
        }
        if (values.size() == 1) {
            std::string problem;
            const auto port = parseIntegerIn(values.front(), 0, kPortMax, problem);
            if (!port) {
                return usage("note", "port '" + values.front() + "' " + problem);
            }
            // Naming the port twice is accepted when both agree: "--port 2 --fifo 2" passes, while
            // "--port 1 --fifo 2" is refused, since neither number has precedence.
            if (portOption && *portOption != *port) {
                return usage("note", "two different port numbers given");
            }
            command.port = *port;
        }
        command.kind = NoteKind::fifoOnly;
        return command;
    }
    command.kind = off ? NoteKind::off : NoteKind::on;
    // Only a Note Off may leave out the velocity. "--off 60" then keeps the velocity NoteCommand
    // starts with, because the assignment further down runs only when there are two values.
    const bool countFits = off ? (values.size() == 1 || values.size() == 2) : values.size() == 2;
    if (!countFits) {
        return usage("note", off ? "--off needs NOTE and optionally VELOCITY" : "needs NOTE and VELOCITY");
    }
    std::string problem;
    const auto note = parseIntegerIn(values[0], 0, kMidiDataMax, problem);
    if (!note) {
        return usage("note", "NOTE '" + values[0] + "' " + problem);
    }
    command.note = *note;
    if (values.size() == 2) {
        const auto velocity = parseIntegerIn(values[1], 0, kMidiDataMax, problem);
        if (!velocity) {
            return usage("note", "VELOCITY '" + values[1] + "' " + problem);
        }
        command.velocity = *velocity;
    }
    return command;
}

// Produces a name to store, or no name at all when --clear asks for the entry's removal;
// runMidiName tells the two apart by that. An unquoted name with a space arrives as two values and
// fails the count check, so it is never cut down to its first word.
CommandParse parseMidiName(const std::vector<std::string>& args, std::size_t first) {
    ArgScanner scanner{args, first};
    bool clear = false;
    std::vector<std::string> values;
    std::string arg;
    bool isOption = false;
    while (scanner.next(arg, isOption)) {
        if (isOption && isHelp(arg)) {
            return HelpCommand{"midi"};
        }
        if (isOption && arg == "--clear") {
            clear = true;
        } else if (isOption) {
            return usage("midi", "unknown option '" + arg + "'");
        } else {
            values.push_back(arg);
        }
    }
    const std::size_t wanted = clear ? 1 : 2;
    if (values.size() != wanted) {
        return usage("midi", clear ? "--clear takes only the input number N" : "needs N and NAME (quote a NAME with spaces)");
    }
    std::string problem;
    const auto port = parseIntegerIn(values[0], 0, kPortMax, problem);
    if (!port) {
        return usage("midi", "N '" + values[0] + "' " + problem);
    }
    if (clear) {
        return MidiNameCommand{*port, std::nullopt};
    }
    const std::string name = trimmedName(values[1]);
    // The name is checked after trimming, so blanks around it do not count towards the limit. The
    // size is in bytes: a name of 255 still passes, and the line end that runMidiName appends
    // brings it to 256. A line break inside the name would spread it over two lines of the file.
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos || name.size() > kMidiNameMax) {
        return usage("midi", "NAME must be one line of 1 to " + std::to_string(kMidiNameMax) + " characters");
    }
    return MidiNameCommand{*port, name};
}

// For commands that are complete without arguments: the caller passes the finished command in and
// gets it back if nothing follows the name. All the arguments are searched for a help request
// before any complaint, so "ports x --help" shows the help.
CommandParse parseNoArguments(const std::string& name, Command command, const std::vector<std::string>& args,
                              std::size_t first) {
    for (std::size_t i = first; i < args.size(); ++i) {
        if (isHelp(args[i])) {
            return HelpCommand{name};
        }
    }
    if (first < args.size()) {
        return usage(name, "takes no arguments, got '" + args[first] + "'");
    }
    return command;
}

// A command whose arguments are parsed in its own file: `parse` takes the
// arguments after the command name and returns the command or a problem.
template <typename Parse>
CommandParse parseCommandOf(const std::string& name, const std::vector<std::string>& args, std::size_t first,
                            Parse parse) {
    // `first` is the index after the command name and so at most args.size(). The copy may be
    // empty but its range never starts beyond the end.
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    // Help is looked for before `parse` sees anything, so it wins over errors elsewhere in the
    // arguments. It is also recognised where it would have been the value of an option; only words
    // after "--" are exempt.
    for (const std::string& arg : rest) {
        if (arg == "--") {
            break;
        }
        if (isHelp(arg)) {
            return HelpCommand{name};
        }
    }
    auto parsed = parse(rest);
    if (auto* problem = std::get_if<std::string>(&parsed)) {
        return usage(name, *problem);
    }
    // `parse` has to return a variant with the command type first and std::string for the problem.
    // With the string ruled out above, index 0 is what such a variant holds; a third alternative
    // would make std::get throw std::bad_variant_access.
    return Command{std::get<0>(std::move(parsed))};
}

// Accepts the names for which helpText has a text of its own, and ignores words after the first.
// The two lists must change together: a name accepted here without a branch there would show the
// general help.
CommandParse parseHelp(const std::vector<std::string>& args, std::size_t first) {
    if (first >= args.size()) {
        return HelpCommand{};
    }
    const std::string& topic = args[first];
    if (topic != "mode" && topic != "pattern" && topic != "ports" && topic != "note" && topic != "port" &&
        topic != "status" && topic != "doctor" && topic != "serve" &&
        topic != "midi") {
        return usage("help", "no command '" + topic + "'");
    }
    return HelpCommand{topic};
}

// ---- running ---------------------------------------------------------------

std::string secondsText(std::chrono::milliseconds limit) {
    // Dividing as double keeps fractions, and the stream drops trailing zeros: 1500 ms prints as
    // "1.5 s" and 30000 ms as "30 s".
    std::ostringstream text;
    text << static_cast<double>(limit.count()) / 1000.0 << " s";
    return text.str();
}

// Returns the exit status along with printing, so that a run function can report a problem and
// leave in a single return statement.
int fail(const Environment& env, std::string_view command, const std::string& problem) {
    env.err << "display_ctl " << command << ": " << problem << "\n";
    return kExitFailure;
}

// Shows the mode when the command holds no number, otherwise replaces the mode file. Both paths
// describe the result through describeMode, so a mode just set is worded like one that is read.
int runMode(const ModeCommand& command, const fs::path& stateDir, const Environment& env) {
    const fs::path path = stateDir / kModeFileName;
    if (!command.newMode) {
        env.out << describeMode(readModeFile(path), path) << "\n";
        return kExitSuccess;
    }
    const std::string content = std::to_string(*command.newMode) + "\n";
    const Status written = writeFileAtomically(stateDir, kModeFileName, content);
    if (!written.ok()) {
        return fail(env, "mode", written.error);
    }
    // Interprets the text that was just written and does not read the file back, so another
    // program changing the mode in between does not alter this answer.
    env.out << describeMode(interpretModeContent(content), path) << "\n";
    return kExitSuccess;
}

// Standard input read up to the same bound as a file; false when it holds more.
bool readBounded(std::istream& stream, std::string& text, bool& tooBig) {
    constexpr std::size_t kBound = state::kPatternSourceRule.bound;
    // Room for one byte more than allowed is what reveals an oversized input. With a bound of
    // 65536, an input of exactly 65536 bytes passes, while a 65537th byte sets tooBig, and nothing
    // beyond it is read.
    text.resize(kBound + 1);
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts off the zero bytes that resize() put in and read() did not overwrite; without this they
    // would be parsed as part of the pattern.
    text.resize(static_cast<std::size_t>(stream.gcount()));
    tooBig = text.size() > kBound;
    // An input shorter than the buffer sets eofbit and failbit, which is the normal ending here,
    // so only badbit counts as a read failure. Too much input is reported through tooBig, not
    // through this result.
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
    platform::EntryReading file = platform::readEntry(source, state::kPatternSourceRule);
    // The two states that break out share the message after the switch, which is built from the
    // reader's own reason. There is no default label, so a compiler that warns about unhandled
    // enumerators will point here when a state is added.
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
    problem = "cannot read " + file.reason;
    return std::nullopt;
}

// Takes the numbers from the command line or parses them from the source, and only then submits
// them. A source that cannot be read or parsed therefore fails before submitUserPattern is called,
// whatever is pending.
int runPattern(const PatternCommand& command, const fs::path& stateDir, const Environment& env) {
    PatternNumbers numbers{};
    if (command.numbers) {
        numbers = *command.numbers;
    } else {
        // value_or returns a new string, and binding it to a const reference keeps it alive until
        // the end of this block.
        const std::string& source = command.source.value_or("-");
        const std::string sourceName = source == "-" ? "standard input" : source;
        std::string problem;
        const std::optional<std::string> text = readPatternSource(source, env.in, problem);
        if (!text) {
            return fail(env, "pattern", problem);
        }
        std::string error;
        const auto parsed = parsePatternText(*text, error);
        if (!parsed) {
            return fail(env, "pattern", sourceName + ": " + error);
        }
        numbers = *parsed;
    }
    const fs::path path = stateDir / kUserPatternFileName;
    WaitPolicy policy;
    policy.limit = command.waitLimit;
    policy.pollInterval = env.patternPollInterval;
    // Handed to submitUserPattern as a callback, so the user learns why the command pauses. It
    // dereferences waitLimit and so may run only when a limit is set, which is not the case after
    // --no-wait; the timedOut message below depends on the same condition. It writes to the error
    // stream, keeping the notice out of the normal output.
    const auto announceWait = [&] {
        env.err << "display_ctl pattern: a user pattern is pending in " << path.string() << "; waiting up to "
                << secondsText(*command.waitLimit) << " for the image player to take it\n";
    };
    const SubmitResult result = submitUserPattern(stateDir, numbers, policy, announceWait);
    switch (result.outcome) {
    case SubmitOutcome::submitted:
        // Prints the pattern as a picture along with the path, so the user can check what the
        // sixteen numbers light.
        env.out << "user pattern submitted: " << path.string() << "\n" << renderUserPattern(numbers);
        return kExitSuccess;
    case SubmitOutcome::refusedNotRegular:
        return fail(env, "pattern", result.error);
    case SubmitOutcome::refusedPending:
        return fail(env, "pattern",
                    "a user pattern is already pending in " + path.string() + "; not replacing it (--no-wait)");
    case SubmitOutcome::timedOut:
        return fail(env, "pattern",
                    "the user pattern pending in " + path.string() + " was not taken within " +
                        secondsText(*command.waitLimit) +
                        " (is the image player running, with mode 0?); the new pattern was not submitted");
    case SubmitOutcome::failed:
        break;
    }
    return fail(env, "pattern", result.error);
}

std::vector<platform::MidiPortInfo> systemInputs(const Environment& env) {
    // An Environment may leave systemMidiInputs unset; that counts as a system without sequencer
    // inputs and avoids a call through an empty function.
    return env.systemMidiInputs ? env.systemMidiInputs() : std::vector<platform::MidiPortInfo>{};
}

// Gathers and formats the listing in one go. Finding nothing to list is not a failure, so the
// status is success in any case.
int runPorts(const fs::path& stateDir, const Environment& env) {
    env.out << formatPortListing(gatherPortListing(env.devRoot, stateDir, systemInputs(env)), stateDir);
    return kExitSuccess;
}

// Removes the name entry when the command holds no name, and otherwise writes it and shows its
// effect. For port 2 the entry is "midi2.name" in the state directory.
int runMidiName(const MidiNameCommand& command, const fs::path& stateDir, const Environment& env) {
    const std::string entryName = "midi" + std::to_string(command.port) + ".name";
    const fs::path path = stateDir / entryName;
    if (!command.name) {
        std::error_code error;
        // symlink_status looks at the entry itself and does not follow it, so a link whose target
        // is gone is still found. fs::remove does not follow links either: it deletes the link and
        // leaves its target alone.
        const fs::file_status status = fs::symlink_status(path, error);
        // Having nothing to remove counts as success, so --clear can be repeated without harm to a
        // script that checks the status.
        if (!fs::exists(status)) {
            env.out << "no " << path.string() << " to remove\n";
            return kExitSuccess;
        }
        // The directory test has to come first, because fs::remove would delete an empty directory
        // without complaint. When that test already decides, no removal is tried and `error` is
        // clear, which selects the text about a directory.
        if (fs::is_directory(status) || !fs::remove(path, error)) {
            return fail(env, "midi", "cannot remove " + path.string() +
                                         (error ? ": " + error.message() : std::string(": it is a directory")));
        }
        env.out << "removed " << path.string() << "\n";
        return kExitSuccess;
    }
    const Status written = writeFileAtomically(stateDir, entryName, *command.name + "\n");
    if (!written.ok()) {
        return fail(env, "midi", written.error);
    }
    env.out << "wrote " << path.string() << ": midi_bridge --in " << command.port
            << " opens the sequencer input named \"" << *command.name << "\"\n";
    // What it stands for now, as `ports` shows it.
    for (const std::string& line : listMidiPorts(stateDir, systemInputs(env))) {
        // The colon and blank belong to the prefix so that port 1 matches "1: ..." but not "11:
        // ...".
        if (line.starts_with(std::to_string(command.port) + ": ")) {
            env.out << "  " << line << "\n";
        }
    }
    return kExitSuccess;
}

// Makes sure the stream exists before it looks at what is to be sent, for each kind of note
// command. A send that fails for want of a reader therefore still leaves a FIFO behind for a
// bridge started later.
int runNote(const NoteCommand& command, const fs::path& stateDir, const Environment& env) {
    const fs::path path = midiStreamPath(stateDir, command.port);
    const std::string streamName = "midi" + std::to_string(command.port);
    const FifoResult fifo = ensureFifo(path);
    if (fifo.outcome == FifoOutcome::failed) {
        return fail(env, "note", fifo.error);
    }
    // Both outcomes left at this point are successes, so --fifo can be run again on an existing
    // stream; only the wording says whether this run created it.
    if (command.kind == NoteKind::fifoOnly) {
        env.out << (fifo.outcome == FifoOutcome::created ? "created FIFO " : "FIFO already there: ")
                << path.string() << "\n";
        return kExitSuccess;
    }
    const MidiMessage message = command.kind == NoteKind::on
                                    ? noteOnMessage(command.channel, command.note, command.velocity)
                                    : noteOffMessage(command.channel, command.note, command.velocity);
    const SendResult sent = sendToStream(path, message);
    switch (sent.outcome) {
    case SendOutcome::sent:
        env.out << "sent " << formatMessage(message) << " to " << path.string() << "\n";
        return kExitSuccess;
    case SendOutcome::noReader:
        // The hint in brackets appears only if this run created the FIFO: no bridge can have been
        // reading something that did not exist until now. With an older FIFO the message stops at
        // the missing reader.
        return fail(env, "note",
                    "no MIDI bridge is reading " + streamName +
                        (fifo.outcome == FifoOutcome::created
                             ? " (the FIFO was just created: start midi_bridge --in " + std::to_string(command.port) +
                                   " now that it exists)"
                             : ""));
    case SendOutcome::failed:
        break;
    }
    return fail(env, "note", sent.error);
}

}  // namespace

// Reads the options before the command name itself and leaves all later words to the command's
// parser. The result is either a complete Invocation or the first usage error met; an unset
// stateDir tells the caller to use its default.
std::variant<Invocation, UsageError> parseCommandLine(const std::vector<std::string>& args) {
    // Starts out as a request for the general help, so meeting --help can return it unchanged.
    Invocation invocation{std::nullopt, HelpCommand{}};
    std::size_t i = 0;
    // Stops at the first word without a leading dash, the command name. An option placed after
    // that name belongs to the command: "mode --dir x" is refused by parseMode as an unknown
    // option.
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        const std::string& arg = args[i];
        if (isHelp(arg)) {
            return invocation;
        }
        if (arg == "--version") {
            invocation.command = VersionCommand{};
            return invocation;
        }
        // The word after --dir is taken whatever it looks like, and ++i steps over it so that the
        // loop does not read it again. If it is absent or empty this test fails, and the branch
        // further down reports the missing directory.
        if (arg == "--dir" && i + 1 < args.size() && !args[i + 1].empty()) {
            invocation.stateDir = fs::path(args[++i]);
        } else if (arg.starts_with("--dir=") && arg.size() > 6) {
            // 6 is the length of "--dir=". The size test sends a bare "--dir=" on to the error
            // branch, so an empty path is never stored.
            invocation.stateDir = fs::path(arg.substr(6));
        } else if (arg == "--dir" || arg == "--dir=") {
            return usage("", "--dir needs a directory");
        } else {
            return usage("", "unknown option '" + arg + "'");
        }
    }
    if (i == args.size()) {
        return usage("", "no command given");
    }
    const std::string& name = args[i];
    // Filled with the error beforehand, so a name that matches no branch below needs no final
    // else. A new command must add its branch here, its help topic in parseHelp and helpText, and
    // its dispatch in runDisplayCtl.
    CommandParse parsed = usage("", "unknown command '" + name + "'");
    if (name == "mode") {
        parsed = parseMode(args, i + 1);
    } else if (name == "pattern") {
        parsed = parsePattern(args, i + 1);
    } else if (name == "ports") {
        parsed = parseNoArguments(name, PortsCommand{}, args, i + 1);
    } else if (name == "note") {
        parsed = parseNote(args, i + 1);
    } else if (name == "midi") {
        parsed = parseMidiName(args, i + 1);
    } else if (name == "help") {
        parsed = parseHelp(args, i + 1);
    } else if (name == "port") {
        parsed = parseCommandOf(name, args, i + 1, parsePortArguments);
    } else if (name == "status") {
        parsed = parseCommandOf(name, args, i + 1, parseStatusArguments);
    } else if (name == "doctor") {
        parsed = parseNoArguments(name, DoctorCommand{}, args, i + 1);
    } else if (name == "serve") {
        auto serve = console::parseServeArguments(args, i + 1);
        // Both arms are spelled as CommandParse because the conditional operator needs one common
        // type, and a UsageError and a Command are not convertible to each other by themselves.
        parsed = std::holds_alternative<std::string>(serve) ? CommandParse{usage(name, std::get<std::string>(serve))}
                                                            : CommandParse{std::get<Command>(std::move(serve))};
    }
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        return *error;
    }
    invocation.command = std::get<Command>(std::move(parsed));
    return invocation;
}

// Picks the text by topic, trying each name in turn; port, status, doctor and serve have theirs
// built by other functions. defaultStateDir goes only into the serve text and the general one.
// runDisplayCtl passes the environment's default here, so a --dir on the same command line does
// not change the directory shown.
std::string helpText(const std::string& topic, const fs::path& defaultStateDir) {
    if (topic == "port") {
        return portHelpText();
    }
    if (topic == "status") {
        return statusHelpText();
    }
    if (topic == "doctor") {
        return doctorHelpText();
    }
    if (topic == "mode") {
        return R"HELP(Usage: display_ctl [--dir DIR] mode [N]

Without N, shows the mode as the image player reads it and which program
it selects:
  0                      the image player (bitmap_player) may transmit
  1, or any content whose first character is 1 (10, 100, ...)
                         live mode: the MIDI bridge (midi_bridge) may transmit
  anything else          both hold back; so do a missing file (the MIDI
                         bridge then stops) and content with no integer
With N, an integer such as 0, 1 or 2 (negative ones too), sets the mode: writes
"N" and a line end to mode.txt in the state directory in one atomic step, so
that no program ever reads a half-written file.
)HELP";
    }
    if (topic == "pattern") {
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
    if (topic == "ports") {
        return R"HELP(Usage: display_ctl [--dir DIR] ports

Lists what the programs can be pointed at:
  - serial devices: the stable names under /dev/serial/by-id/ with the device
    each points to now, and /dev/ttyUSB*, /dev/ttyACM*;
  - port names in the state directory: an entry NAME there (a link such as
    COM3 -> /dev/ttyUSB0) is what the programs open for the port name NAME;
    "(missing)" marks a link to a device that is not there (unplugged), and
    NAME.speed holds a line speed applied at every open;
  - MIDI inputs, one line per number as midi_bridge --in takes it: what
    --in N opens, which is
      the raw MIDI stream midi<N> in the state directory when that exists
      (a FIFO, or a link to a raw MIDI device such as /dev/snd/midiC1D0);
      else the ALSA sequencer input named in midi<N>.name (see
      'display_ctl midi --help'), shown with the input it matches now;
      else ALSA sequencer input N ("Midi Through" left out), shown with its
      client:port address and name.
    A sequencer input that an entry stands in place of is named on that
    entry's line ("in place of sequencer input N: ..."), so every sequencer
    input shows.
)HELP";
    }
    if (topic == "midi") {
        return R"HELP(Usage: display_ctl [--dir DIR] midi N NAME
       display_ctl [--dir DIR] midi N --clear

Chooses the ALSA sequencer input that midi_bridge --in N opens by its name
instead of its number, which shifts when another MIDI device is plugged in:
writes NAME to midi<N>.name in the state directory in one atomic step, and
shows which input it matches now. A port's name is its client and port name
as 'display_ctl ports' shows it, without the client:port address. An exact
match, ignoring case, wins; otherwise the first input whose name contains NAME,
ignoring case. A stream entry midi<N> wins over midi<N>.name. When the input
leaves the sequencer, the bridge finds it again by its name when it is back.
  --clear   remove midi<N>.name: --in N opens sequencer input N again
)HELP";
    }
    if (topic == "serve") {
        return console::serveHelpText(defaultStateDir);
    }
    if (topic == "note") {
        return R"HELP(Usage: display_ctl [--dir DIR] note [--port N] [--channel C] NOTE VELOCITY
       display_ctl [--dir DIR] note [--port N] [--channel C] --off NOTE [VELOCITY]
       display_ctl [--dir DIR] note --fifo [N]

Plays a MIDI bridge without a keyboard: writes a Note On (0x90), or with --off
a Note Off (0x80), to the raw MIDI stream midi<N> in the state directory, which
midi_bridge --in N reads when it exists. NOTE and VELOCITY are 0-127. Notes 36
to 59 light columns 0 to 23 (the map repeats every 24 notes); the velocity
becomes the column's on-time, and velocity 0 darkens the column.
  --port N     the stream midi<N> (default 0)
  --channel C  the MIDI channel, 0-15 (default 0)
  --off        send Note Off (velocity default 0)
  --fifo       only create the FIFO midi<N>; do this before starting the bridge
The stream is created as a FIFO when missing. Sending fails (status 1) when no
MIDI bridge is reading it.
)HELP";
    }
    // Reached with the empty topic of a plain help request, and with a topic that has no branch
    // above. It is joined from ordinary literals, not one raw string, because the directory in use
    // is inserted in the middle.
    return "Usage: display_ctl [--dir DIR] COMMAND [ARGUMENTS]\n"
           "\n"
           "Steers the running bitmap_player and midi_bridge through the files in\n"
           "their state directory, and lists the ports they can use.\n"
           "\n"
           "Commands:\n"
           "  mode [N]             show the mode, or set it (0 image player, 1 MIDI bridge)\n"
           "  pattern N1 ... N16   hand the image player a 24 x 8 user pattern\n"
           "  ports                list serial ports, port names and MIDI inputs\n"
           "  port NAME DEVICE     map a port name (COM3) to a device [--speed N]\n"
           "  status [--json]      the mode, a pending pattern, ports and who holds them\n"
           "  doctor               check the installation and say how to fix it\n"
           "  note NOTE VELOCITY   send a note to a MIDI bridge through a midi<n> FIFO\n"
           "  midi N NAME          choose MIDI input N by its name (--clear: by number)\n"
           "  serve                the operator's console: a page and a JSON API over HTTP\n"
           "  help [COMMAND]       show this help, or a command's\n"
           "\n"
           "Options:\n"
           "  --dir DIR   the state directory (default: $TESSALINE_DIR if set, else\n"
           "              the built-in one; now " +
           defaultStateDir.string() +
           ")\n"
           "  -h, --help  show this help; 'display_ctl COMMAND --help' explains a command\n"
           "  --version   show the version\n"
           "\n"
           "Exit status: 0 on success, 1 when the command failed, 2 on a usage error.\n";
}

// Parses, settles the state directory and dispatches on the type of the command, returning the
// exit status for the process. The pointers from get_if point into `parsed`, which stays alive
// until the chosen run function has returned.
int runDisplayCtl(const std::vector<std::string>& args, const Environment& env) {
    auto parsed = parseCommandLine(args);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        env.err << error->message << "\n";
        return kExitUsage;
    }
    const auto& invocation = std::get<Invocation>(parsed);
    // A directory given with --dir wins over the environment's default. It is passed on as it
    // stands; nothing here checks that it exists.
    const fs::path stateDir = invocation.stateDir.value_or(env.defaultStateDir);
    if (const auto* help = std::get_if<HelpCommand>(&invocation.command)) {
        env.out << helpText(help->topic, env.defaultStateDir);
        return kExitSuccess;
    }
    if (const auto* mode = std::get_if<ModeCommand>(&invocation.command)) {
        return runMode(*mode, stateDir, env);
    }
    if (const auto* pattern = std::get_if<PatternCommand>(&invocation.command)) {
        return runPattern(*pattern, stateDir, env);
    }
    if (const auto* note = std::get_if<NoteCommand>(&invocation.command)) {
        return runNote(*note, stateDir, env);
    }
    if (const auto* midiName = std::get_if<MidiNameCommand>(&invocation.command)) {
        return runMidiName(*midiName, stateDir, env);
    }
    if (const auto* port = std::get_if<PortCommand>(&invocation.command)) {
        return runPort(*port, stateDir, env);
    }
    if (const auto* status = std::get_if<StatusCommand>(&invocation.command)) {
        return runStatus(*status, stateDir, env);
    }
    if (std::holds_alternative<DoctorCommand>(invocation.command)) {
        return runDoctor(stateDir, env);
    }
    if (std::holds_alternative<VersionCommand>(invocation.command)) {
        env.out << tools::versionLine("display_ctl");
        return kExitSuccess;
    }
    if (const auto* serve = std::get_if<ServeCommand>(&invocation.command)) {
        return console::runServe(*serve, stateDir, env);
    }
    // PortsCommand is the one command parsed above that has no test of its own. Another type
    // without a branch would also end up here and list the ports, so a new command needs its test
    // before this line.
    return runPorts(stateDir, env);
}

}  // namespace display_ctl
