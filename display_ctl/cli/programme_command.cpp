/*
 * Shows, checks, installs, pauses, resumes and runs the programme that opens and closes the
 * display and steps through its pictures. The commands work together through files in the state
 * directory: set replaces the programme file, pause and resume create and remove a marker file,
 * and run drives a ProgrammeRunner until a signal arrives. Check and set read and judge a
 * programme through the same helpers, so they agree on what is sound. Only run stays in the
 * foreground; the others do one step and return an exit status.
 */
#include "display_ctl/cli/programme_command.h"

#include <chrono>
#include <atomic>
#include <memory>
#include <ostream>
#include <thread>

#include "devices/console_control.h"
#include "display_ctl/cli/programme_runner.h"
#include "display_ctl/inspect/programme_view.h"
#include "display_ctl/store/environment.h"
#include "display_ctl/store/local_time_posix.h"
#include "display_ctl/store/state_files.h"
#include "platform/entry_reading.h"
#include "platform/runtime_dir.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// The runner looks this often: the status entry is renewed well within its
// 250 ms, and a pass that begins is seen long before it ends.
constexpr std::chrono::milliseconds kTickEvery{100};

// Command must be default-constructible, since a successful reading yields an empty one.
template <typename Command>
Parsed<Command> parseNoArguments(std::span<const std::string> args) {
    auto reading = readOptions(args, {}, kNoArguments);
    if (std::holds_alternative<ArgumentsRead>(reading)) return Command{};
    return unread<Command>(std::move(reading));
}

// The bytes of a programme file, or the line saying why there are none.
struct ProgrammeBytes {
    // Empty optional means that the file could not be read; an empty string is an empty file,
    // which still goes to the programme reader.
    std::optional<std::string> bytes;
    std::string problem;
};

// Follows a link to the file. An oversized file counts as read, so its refusal comes out as a
// programme fault and not as a read problem.
ProgrammeBytes readProgrammeFile(const fs::path& path) {
    const platform::EntryReading reading = platform::readEntry(path, {kProgrammeBound, true});
    // A file past the bound keeps one byte more, which the reader refuses.
    if (reading.state == platform::EntryState::ok) return {reading.bytes, {}};
    if (reading.state == platform::EntryState::tooBig) return {reading.bytes + "\n", {}};
    // Only a missing file gets a line composed here; for the remaining states the reason of the
    // entry reader is passed on.
    return {std::nullopt,
            reading.state == platform::EntryState::missing ? path.string() + ": no such file" : reading.reason};
}

// Prints the faults as FILE:LINE: reason; true when there were none.
bool reportFaults(const ProgrammeReading& reading, const std::string& name, std::ostream& out) {
    for (const ProgrammeFault& fault : reading.faults) out << name << ":" << fault.line << ": " << fault.reason << "\n";
    // The verdict comes from the reading itself, after all faults have been printed, so the user
    // sees every fault in one go.
    return reading.sound();
}

// Milliseconds from an arbitrary starting point: only the difference between two values means
// something. The steady clock does not jump when the system time is set, which durations rely on.
std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Kept apart from the command help so that the grammar is written once; the help of check appends
// it.
std::string programmeFileHelp() {
    return R"HELP(The programme (programme.txt in the state directory), one statement a line;
'#' starts a comment, blank lines are allowed:
  hours mon-fri 10:00-18:00   opening hours in local time; lines add up
  hours sat 20:00-02:00       a span past midnight belongs to the day it opens
  mode 0                      what opening means: 0 the image player
                              (the default) or 1 live
  show logo 3 passes          a library picture for N whole passes ("1 pass")
  show hello 90 s             or for a time (s, min, h), switched at the end
                              of the pass that plays when the time is up
Days are mon tue wed thu fri sat sun, a range mon-fri or a list sat,sun.
Without hours lines the display is always open; without show lines the
programme only opens (the mode above) and closes (mode 2).
)HELP";
}

Parsed<ProgrammeShow> parseProgrammeShowArguments(std::span<const std::string> args) {
    ProgrammeShow command;
    const OptionSpec options[] = {{"--json", {}, [&](const std::string&) -> OptionProblem {
                                       command.json = true;
                                       return std::nullopt;
                                   }}};
    auto reading = readOptions(args, options, {.takesValues = false});
    if (std::holds_alternative<ArgumentsRead>(reading)) return command;
    return unread<ProgrammeShow>(std::move(reading));
}

Parsed<ProgrammeCheck> parseProgrammeCheckArguments(std::span<const std::string> args) {
    auto reading = readOptions(args, {});
    auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<ProgrammeCheck>(std::move(reading));
    // No FILE is allowed here, unlike with set; two or more are refused.
    if (read->values.size() > 1) return "takes at most one FILE, got " + std::to_string(read->values.size()) + " arguments";
    ProgrammeCheck command;
    // Left unset without an argument, which tells the run function to take the programme in the
    // state directory.
    if (!read->values.empty()) command.file = read->values.front();
    return command;
}

Parsed<ProgrammeSet> parseProgrammeSetArguments(std::span<const std::string> args) {
    auto reading = readOptions(args, {});
    auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<ProgrammeSet>(std::move(reading));
    if (read->values.size() != 1) return "needs one FILE, got " + std::to_string(read->values.size()) + " arguments";
    return ProgrammeSet{read->values.front()};
}

Parsed<ProgrammeRunCommand> parseProgrammeRunArguments(std::span<const std::string> args) {
    return parseNoArguments<ProgrammeRunCommand>(args);
}
Parsed<ProgrammePause> parseProgrammePauseArguments(std::span<const std::string> args) {
    return parseNoArguments<ProgrammePause>(args);
}
Parsed<ProgrammeResume> parseProgrammeResumeArguments(std::span<const std::string> args) {
    return parseNoArguments<ProgrammeResume>(args);
}

std::string programmeShowHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] programme show [--json]

Shows the programme as it stands: open or closed and until when, the step
playing with the passes or the time left, the next steps, whether the
programme is paused, and whether an operator's mode or picture holds (and
until when). While the runner runs this is what it publishes; otherwise what
it would do if it started now.
  --json  {"open", "paused", "overridden", "picture", "nextChange", "running",
          "step", "steps", "hours", ...}; times are local, ISO 8601
)HELP";
}

std::string programmeCheckHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] programme check [FILE]

Checks a programme (FILE, or programme.txt in the state directory): exit
status 0 when it is sound, else one line per fault, FILE:LINE: reason, and
exit status 1.

)HELP" + programmeFileHelp();
}

std::string programmeSetHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] programme set FILE

Checks FILE and, when it is sound, makes it programme.txt in the state
directory in one atomic step; a running runner takes it at its next look.
A programme with faults is refused (FILE:LINE: reason) and nothing changes.
)HELP";
}

std::string programmeRunHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] programme run

Runs the programme until Ctrl+C or a termination signal: at its start it
writes the mode the clock says, at each opening the programme's mode, at each
closing mode 2; while open it plays each step's library picture as
'picture play' does, counting the image player's passes from its status
entry. A mode or a picture set by someone else holds until the programme's
next change of that kind. The position is kept in programme.state, so a
runner started again goes on where it was; the status entry is
programme.status in the runtime directory. Hours follow the local clock by
calendar date; durations the monotonic clock.
)HELP";
}

std::string programmePauseHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] programme pause

Holds the steps where they are (the picture playing goes on playing, no pass
or time counts) until 'display_ctl programme resume'. The opening hours still
open and close the display. The pause is programme.paused in the state
directory, so it outlasts a restart of the runner.
)HELP";
}

std::string programmeResumeHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] programme resume

Lets the steps go on after 'display_ctl programme pause'.
)HELP";
}

int runProgrammeShow(const ProgrammeShow& command, const fs::path& stateDir, const Environment& env) {
    const LocalCalendar calendar = systemLocalCalendar();
    // The wall-clock time and the calendar are read once and passed in, so the whole view
    // describes a single moment.
    const ProgrammeView view =
        readProgrammeView(stateDir, platform::runtimeDirectoryFor(stateDir), systemCalendarSeconds(), calendar);
    if (command.json) {
        env.out << programmeJson(view).dump(2) << "\n";
    } else {
        env.out << programmeShowText(view, stateDir / kProgrammeFileName);
    }
    // The view is printed in either case; the exit status then tells a script whether a programme
    // is present.
    return view.present ? kExitSuccess : kExitFailure;
}

int runProgrammeCheck(const ProgrammeCheck& command, const fs::path& stateDir, const Environment& env) {
    // A FILE given by the user is taken relative to the current directory, not to the state
    // directory.
    const fs::path path = command.file ? fs::path(*command.file) : stateDir / kProgrammeFileName;
    const auto bytes = readProgrammeFile(path);
    if (!bytes.bytes) {
        env.err << "display_ctl programme check: " << bytes.problem << "\n";
        return kExitFailure;
    }
    const ProgrammeReading reading = readProgramme(*bytes.bytes);
    // The faults are the result of this command and go to env.out; only a file that cannot be read
    // is reported on env.err.
    if (!reportFaults(reading, path.string(), env.out)) return kExitFailure;
    env.out << path.string() << ": sound (" << reading.programme.hours.size() << " hours lines, "
            << reading.programme.steps.size() << " steps)\n";
    return kExitSuccess;
}

int runProgrammeSet(const ProgrammeSet& command, const fs::path& stateDir, const Environment& env) {
    const auto bytes = readProgrammeFile(command.file);
    if (!bytes.bytes) {
        env.err << "display_ctl programme set: " << bytes.problem << "\n";
        return kExitFailure;
    }
    const ProgrammeReading reading = readProgramme(*bytes.bytes);
    // The fault lines go to env.out as with check, and the closing line on env.err says that the
    // programme in place still stands.
    if (!reportFaults(reading, command.file, env.out)) {
        env.err << "display_ctl programme set: " << command.file << " has faults; nothing changed\n";
        return kExitFailure;
    }
    // Writes the very bytes that were checked instead of reading FILE again, so a change to FILE
    // in the meantime cannot bring in an unchecked programme.
    const Status written = writeFileAtomically(stateDir, kProgrammeFileName, *bytes.bytes);
    if (!written.ok()) {
        env.err << "display_ctl programme set: " << written.error << "\n";
        return kExitFailure;
    }
    env.out << (stateDir / kProgrammeFileName).string() << ": set (" << reading.programme.hours.size()
            << " hours lines, " << reading.programme.steps.size() << " steps)\n";
    return kExitSuccess;
}

int runProgrammePause(const ProgrammePause&, const fs::path& stateDir, const Environment& env) {
    // Pausing twice only writes the same file again, so it succeeds both times.
    const Status written = writeFileAtomically(stateDir, kProgrammePauseFileName, "paused\n");
    if (!written.ok()) {
        env.err << "display_ctl programme pause: " << written.error << "\n";
        return kExitFailure;
    }
    env.out << "The programme is paused\n";
    return kExitSuccess;
}

int runProgrammeResume(const ProgrammeResume&, const fs::path& stateDir, const Environment& env) {
    std::error_code error;
    // std::filesystem::remove sets no error when the file does not exist, so resuming a programme
    // that is not paused succeeds as well.
    fs::remove(stateDir / kProgrammePauseFileName, error);
    if (error) {
        env.err << "display_ctl programme resume: " << (stateDir / kProgrammePauseFileName).string() << ": "
                << error.message() << "\n";
        return kExitFailure;
    }
    env.out << "The programme goes on\n";
    return kExitSuccess;
}

int runProgrammeRun(const ProgrammeRunCommand&, const fs::path& stateDir, const Environment& env) {
    // The signal thread only sets the flag; the loop ends, saves and marks
    // its entry ended. A plain sleep between looks, not a timed wait: faketime
    // scales sleeps but not every clock a timed wait may take.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    // The handler owns a share of the flag, so a signal that arrives after this function has
    // returned still writes to live memory. It is installed before the runner starts: a Ctrl+C
    // during the start is remembered and the loop below ends without a tick.
    devices::installConsoleControl([stopping](int) {
        stopping->store(true);
        return true;
    });
    auto runner =
        ProgrammeRunner::start(stateDir, platform::runtimeDirectoryFor(stateDir), systemLocalCalendar(), env.err);
    // The start was given env.err for its messages, so nothing more is printed here.
    if (!runner) return kExitFailure;
    // Flushed at once, because the loop may run for days and a piped output would otherwise hold
    // the line back.
    env.out << "Running the programme of " << (stateDir / kProgrammeFileName).string() << " (Ctrl+C ends)\n"
            << std::flush;
    while (!stopping->load()) {
        // Each look passes both clocks: calendar time for the opening hours, and steady time for
        // steps that last a number of seconds or minutes.
        runner->tick(systemCalendarSeconds(), steadyNowMs());
        // Brings out messages of this look now instead of when the buffer fills.
        env.err << std::flush;
        // Also bounds how long a stop request waits: about 100 ms and the length of one tick.
        std::this_thread::sleep_for(kTickEvery);
    }
    // Called on this thread once the last tick is over, so the runner is never ended in the middle
    // of one.
    runner->end();
    env.out << "The programme stopped\n";
    return kExitSuccess;
}

}  // namespace display_ctl
