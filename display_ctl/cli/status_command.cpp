/*
 * Gathers the installation's state once and prints it as text or as JSON. parseStatusArguments
 * turns the words after the command into a StatusCommand, and runStatus works from a single
 * collectStatus result, so the report and the exit status agree. The report goes to env.out and
 * the complaint about the state directory to env.err, which keeps the JSON output parseable.
 */
#include "display_ctl/cli/status_command.h"

#include <ostream>

#include "display_ctl/store/environment.h"
#include "display_ctl/inspect/status.h"
#include "display_ctl/store/terminal_text.h"

namespace display_ctl {

Parsed<StatusCommand> parseStatusArguments(std::span<const std::string> args) {
    StatusCommand command;
    // The callback refers to the local command, so it may run only while this function does. A
    // second --json merely sets the flag again.
    const OptionSpec options[] = {
        {"--json", {}, [&](const std::string&) -> OptionProblem {
             command.json = true;
             return std::nullopt;
         }},
    };
    // Every argument starting with '-' is an option here, "--" included.
    auto reading = readOptions(args, options, kFlagsOnly);
    // Anything but ArgumentsRead leaves here, carried over into this command's own result type.
    if (!std::holds_alternative<ArgumentsRead>(reading)) return unread<StatusCommand>(std::move(reading));
    return command;
}

std::string statusHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] status [--json]

Shows the installation as the programs find it now:
  - the state directory with its owner, group and mode;
  - the mode file's text and what each program does with it;
  - whether a user pattern is pending;
  - each port name with where its link leads, whether that device is there,
    its line speed, and which process holds it (from /proc/locks);
  - the MIDI inputs with the numbers midi_bridge --in takes.
Nothing is opened to find this out: a serial port is never touched.
  --json  the same as one JSON object
Exit status 1 when the state directory is not there ('display_ctl doctor'
says how to make it).
)HELP";
}

int runStatus(const StatusCommand& command, const std::filesystem::path& stateDir, const Environment& env) {
    const InstallationStatus status = collectStatus(stateDir, env);
    // The JSON escapes control bytes itself; the text has entries' names and
    // link targets in it.
    env.out << (command.json ? statusJson(status) : terminalSafe(formatStatus(status)));
    // The report is already out at this point: without the directory the caller still gets all of
    // it, plus the line on env.err and the failing status.
    if (!status.stateDir.isDirectory) {
        env.err << "display_ctl status: the state directory " << stateDir.string()
                << (status.stateDir.exists ? " is not a directory" : " does not exist")
                << " ('display_ctl doctor' says how to fix it)\n";
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace display_ctl
