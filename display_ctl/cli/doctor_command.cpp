#include "display_ctl/cli/doctor_command.h"

#include <ostream>

#include "display_ctl/console/console_token.h"
#include "display_ctl/store/environment.h"
#include "display_ctl/store/terminal_text.h"
#include "display_ctl/inspect/doctor.h"
#include "display_ctl/inspect/status.h"
#include "state/state_entries.h"

namespace display_ctl {

Parsed<DoctorCommand> parseDoctorArguments(std::span<const std::string> args) {
    auto reading = readOptions(args, {}, kNoArguments);
    if (!std::holds_alternative<ArgumentsRead>(reading)) return unread<DoctorCommand>(std::move(reading));
    return DoctorCommand{};
}

std::string doctorHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] doctor

Checks what keeps an installation from showing anything, and says how to fix
each problem found:
  - the state directory: there, owned by group tessaline, mode 2775, writable;
  - your groups and the service user's: tessaline, dialout, audio (a group
    joined since you logged in shows as "log in again");
  - mode.txt present and readable;
  - COM3 and every other port name: its link leads to a serial line that you
    may use, and no other program holds it; a pseudo-terminal is accepted as a
    simulated display;
  - the USB adapter's latency timer (1 ms wanted), ModemManager without the
    udev rule that keeps it off the adapter, brltty;
  - the console's token file, when there is one: readable by its owner and
    group only, a token of 32 characters or more;
  - the console's port (127.0.0.1:8024), when the console is not serving on
    it: who holds it.
No serial port is opened. Exit status 0 when no problem is found, else 1.
)HELP";
}

int runDoctor(const DoctorCommand&, const std::filesystem::path& stateDir, const Environment& env) {
    std::vector<Finding> findings = diagnose(collectStatus(stateDir, env), DoctorContext{});
    if (auto problem = console::tokenFileProblem(state::consoleTokenPath(stateDir))) {
        findings.push_back(Finding{Severity::problem, *problem, "display_ctl token new"});
    }
    env.out << terminalSafe(formatFindings(findings));  // entries' names and link targets are in it
    return healthy(findings) ? kExitSuccess : kExitFailure;
}

}  // namespace display_ctl
