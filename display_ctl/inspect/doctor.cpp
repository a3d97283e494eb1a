/*
 * Turns the status of an installation into a list of findings, each saying what is wrong or worth
 * knowing and mostly how to mend it. diagnose() runs the checks one after another on one shared
 * list, so the order of the calls is the order of the report. Besides the status passed in, the
 * checks read accounts, processes, sysfs and udev data, with the places to look taken from
 * DoctorContext. The fixes are text for the operator; none is run here. healthy() and
 * formatFindings() work on the finished list, where notes do not count as problems.
 */
#include "display_ctl/inspect/doctor.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "display_ctl/store/file_facts_posix.h"
#include "display_ctl/inspect/port_holder_posix.h"
#include "display_ctl/inspect/system_text.h"
#include "display_ctl/store/state_files.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kWantedDirBits = 02070;  // setgid, group read/write/search
constexpr int kBestLatencyMs = 1;

// A problem has to come with a fix, while a note may leave it empty; formatFindings() then prints
// no fix line.
struct Findings {
    std::vector<Finding> list;
    void problem(std::string what, std::string fix) {
        list.push_back({Severity::problem, std::move(what), std::move(fix)});
    }
    void note(std::string what, std::string fix = {}) {
        list.push_back({Severity::note, std::move(what), std::move(fix)});
    }
};

bool contains(const std::vector<gid_t>& groups, gid_t gid) {
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Gives no leading zero, the form chmod takes: 02775 becomes "2775".
std::string octal(unsigned mode) {
    std::ostringstream text;
    text << std::oct << mode;
    return text.str();
}

// Asks whether the file exists, not whether it can be run. The error_code form keeps a directory
// that cannot be searched from throwing; it counts as not having the program.
bool programPresent(const DoctorContext& context, const std::string& name) {
    std::error_code error;
    return std::any_of(context.programDirs.begin(), context.programDirs.end(),
                       [&](const fs::path& dir) { return fs::exists(dir / name, error); });
}

// Entries of /proc with a name made of digits are processes. The kernel cuts comm at 15
// characters, so a longer command name would not match here. An unreadable procRoot ends the loop
// at once and gives false.
bool processRunning(const DoctorContext& context, const std::string& command) {
    std::error_code error;
    for (fs::directory_iterator it{context.procRoot, error}, end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (!pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            firstLineOf(it->path() / "comm") == command) {
            return true;
        }
    }
    return false;
}

// Private means somewhere other than the installed directory and owned by the user running this.
// The paths are compared as text after normalising, so "." and ".." do not matter but links are
// not followed. A user without an account entry gets false, and with it the full checks.
bool isPrivateStateDirectory(const StateDirInfo& dir, const DoctorContext& context) {
    if (dir.path.lexically_normal() == context.installedStateDir.lexically_normal()) return false;
    const std::optional<Account> user = effectiveAccount();
    return user && dir.owner == user->name;
}

// A path that is missing or no directory ends the check at its first finding. Otherwise the tests
// on group, mode and write access add up, so one directory can give several findings.
void checkStateDirectory(const StateDirInfo& dir, const DoctorContext& context, Findings& findings) {
    const std::string path = dir.path.string();
    const std::string make = "sudo install -d -m 2775 -g " + context.group + " " + path;
    if (!dir.exists) {
        findings.problem("the state directory " + path + " does not exist",
                         "install the tessaline package (it makes it), or: " + make);
        return;
    }
    if (!dir.isDirectory) {
        findings.problem(path + " is not a directory", "move it away, then: " + make);
        return;
    }
    // At most one branch speaks. The existence of the group is tested before the directory's
    // group, because the chgrp offered in the last branch needs the group to be there.
    if (isPrivateStateDirectory(dir, context)) {
        findings.note(path + " is a private state directory (yours, not the installation's " +
                      context.installedStateDir.string() + "): the operators' group and its mode are not checked");
    } else if (!groupId(context.group)) {
        findings.problem("there is no group '" + context.group + "' for the operators",
                         "install the tessaline package, or: sudo groupadd --system " + context.group);
    } else if (dir.group != context.group) {
        findings.problem(path + " belongs to group '" + dir.group + "', not '" + context.group + "'",
                         "sudo chgrp " + context.group + " " + path + " && sudo chmod 2775 " + path);
    }
    // The wanted bits must all be set: 02775 & 02070 is 02070 and passes, while 0755 & 02070 is
    // 0050 and is reported. Other bits are not looked at.
    if ((dir.mode & kWantedDirBits) != kWantedDirBits && !isPrivateStateDirectory(dir, context)) {
        findings.problem(path + " has mode " + octal(dir.mode) +
                             ": the group needs to write it, and new files need to keep its group (setgid)",
                         "sudo chmod 2775 " + path);
    }
    // Separate from the mode test: the mode may be right while this user is outside the group. It
    // holds for a private directory too.
    if (!dir.writable) {
        findings.problem("you cannot write " + path + ", so display_ctl cannot set the mode",
                         "join the group that owns it (see below), then log in again");
    }
}

// Compares two sets of groups: those the user database grants and those this process really has. A
// login takes its groups when it starts, so a user just added to a group has it in the first set
// and not in the second, which needs a new login rather than usermod.
void checkOperatorGroups(const DoctorContext& context, Findings& findings) {
    if (runningAsRoot()) {
        findings.note("running as root: the group checks for the operator are skipped",
                      "run 'display_ctl doctor' as the operator too");
        return;
    }
    const std::optional<Account> user = effectiveAccount();
    if (!user) {
        findings.problem("this user has no entry in the user database", "run display_ctl as a named user");
        return;
    }
    const std::string name = user->name;
    const std::vector<gid_t> database = databaseGroups(*user);
    const std::vector<gid_t> session = sessionGroups();
    std::vector<std::string> wanted{context.group};
    wanted.insert(wanted.end(), context.deviceGroups.begin(), context.deviceGroups.end());
    for (const std::string& groupName : wanted) {
        const auto gid = groupId(groupName);
        // A group that does not exist here is passed over, since nobody can join it.
        if (!gid || contains(session, *gid)) {
            continue;
        }
        if (contains(database, *gid)) {
            findings.problem("you (" + name + ") joined group '" + groupName + "' but this session does not have it yet",
                             "log out and in again (or start a new login shell: su - " + name + ")");
        } else {
            findings.problem("you (" + name + ") are not in group '" + groupName + "'",
                             "sudo usermod -aG " + groupName + " " + name + ", then log in again");
        }
    }
}

// Looks at the database alone, because the units run in sessions of their own that cannot be seen
// from this process. Running units keep the groups they started with, hence the restart in the
// fix.
void checkServiceUser(const DoctorContext& context, Findings& findings) {
    const std::optional<Account> user = accountNamed(context.serviceUser);
    if (!user) {
        findings.note("there is no service user '" + context.serviceUser + "': the systemd units need one",
                      "install the tessaline package, which makes it");
        return;
    }
    const std::vector<gid_t> groups = databaseGroups(*user);
    std::vector<std::string> wanted{context.group};
    wanted.insert(wanted.end(), context.deviceGroups.begin(), context.deviceGroups.end());
    for (const std::string& groupName : wanted) {
        const auto gid = groupId(groupName);
        // As for the operator, a group unknown to this system gives no finding.
        if (gid && !contains(groups, *gid)) {
            findings.problem("the service user '" + context.serviceUser + "' is not in group '" + groupName + "'",
                             "sudo usermod -aG " + groupName + " " + context.serviceUser +
                                 ", then restart the units");
        }
    }
}

void checkUserPattern(const std::filesystem::path& stateDir, Findings& findings) {
    // The refusal comes from the state-file code, and its text becomes part of the finding;
    // without one there is nothing to report.
    if (auto refusal = userPatternRefusal(stateDir)) {
        findings.problem("user.txt: " + *refusal, "mend or remove it; display_ctl pattern refuses until then");
    }
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a state is added. Of the states, a plain file without an integer is the mildest and gives a
// note; the other failing ones give problems.
void checkModeFile(const ModeStatus& mode, Findings& findings) {
    switch (mode.state) {
    case ModeFileState::missing:
        findings.problem("mode.txt is missing: the image player prints \"Error opening mode.txt\" and the MIDI "
                         "bridge ends",
                         "display_ctl mode 0");
        return;
    case ModeFileState::unopenable:
        findings.problem("mode.txt cannot be read (" + mode.reason + ")",
                         "display_ctl mode 0 (as a member of the group that owns the state directory)");
        return;
    case ModeFileState::notRegular:
        findings.problem("mode.txt is " + mode.reason + ": both programs hold back",
                         "remove it, then: display_ctl mode 0");
        return;
    case ModeFileState::noInteger:
        // A reason is set into "mode.txt is ...", so it must read on from there, and the file has
        // to be removed before a mode is set. Without a reason, setting a mode is enough.
        if (!mode.reason.empty()) {
            findings.problem("mode.txt is " + mode.reason + ": both programs hold back",
                             "remove it, then: display_ctl mode 0");
        } else {
            findings.note("mode.txt holds no integer: both programs hold back", "display_ctl mode 0");
        }
        return;
    case ModeFileState::integer:
        break;
    }
}

// udev keeps a record for a character device under its numbers: major 188, minor 0 is read from
// "c188:0". The property line must match exactly. A port that cannot be examined or has no record
// gives false, so the caller warns rather than stays silent.
bool udevIgnoresForModems(const PortStatus& port, const DoctorContext& context) {
    const std::optional<FileFacts> facts = statFacts(port.entry);
    if (!facts) {
        return false;
    }
    std::ifstream data{context.udevData /
                       ("c" + std::to_string(majorOf(facts->device)) + ":" + std::to_string(minorOf(facts->device)))};
    for (std::string line; std::getline(data, line);) {
        if (line == "E:ID_MM_DEVICE_IGNORE=1") {
            return true;
        }
    }
    return false;
}

// The timer delays short replies, and the sender waits for an ACK per row, so it bounds the rate:
// 16 ms gives 1000 / 16, about 62 rows a second. An empty value gives no finding, nor does text
// that is not a number, which leaves ms at 0.
void checkLatencyTimer(const PortStatus& port, const DoctorContext& context, Findings& findings) {
    const fs::path timer = context.sysRoot / "class" / "tty" / port.deviceName / "device" / "latency_timer";
    const std::string value = firstLineOf(timer);
    if (value.empty()) {
        return;
    }
    int ms = 0;
    std::istringstream{value} >> ms;
    if (ms > kBestLatencyMs) {
        findings.problem(port.name + ": the adapter's latency timer is " + value +
                             " ms, which holds back every ACK and caps the display at about " +
                             std::to_string(1000 / std::max(ms, 1)) + " rows a second",
                         "install the udev rule (it sets 1 ms), or now: echo 1 | sudo tee " + timer.string());
    }
}

// These names are compared with the command holding a port's lock. Another program of this project
// that locks a port has to be added, or checkPort() reports it as a stranger.
bool isOwnProgram(const std::string& command) { return command == "bitmap_player" || command == "midi_bridge"; }

// A missing device or one that is no serial line returns early, as the later tests would say
// nothing useful about it. Pseudo-terminals and serial lines go on to the shared tests on access,
// lock and speed.
void checkPort(const PortStatus& port, const DoctorContext& context, bool modemManager, Findings& findings) {
    const std::string remap = "display_ctl port " + port.name + " /dev/serial/by-id/<your adapter>";
    switch (port.kind) {
    case DeviceKind::missing:
        findings.problem(port.name + " leads to " + (port.isLink ? port.linkTarget : port.entry.string()) +
                             ", which is not there (adapter unplugged, or a name that changed)",
                         "plug the adapter in, or point the name at it: " + remap);
        return;
    case DeviceKind::notSerial:
        findings.problem(port.name + " leads to " + port.device.string() +
                             ", which is not a serial line: the programs refuse to open it",
                         remap);
        return;
    case DeviceKind::pseudoTerminal:
        findings.note(port.name + " leads to a pseudo-terminal: a simulated display, not the hardware");
        break;
    case DeviceKind::serialLine:
        // Both by-id and by-path names start with this prefix. A link to /dev/ttyUSB0, or a port
        // that is no link, gets the note but still goes through the other tests.
        if (!port.isLink || !port.linkTarget.starts_with("/dev/serial/")) {
            findings.note(port.name + " names " + port.device.string() +
                              " directly; such names change with the order adapters are plugged in",
                          "prefer the stable name: " + remap + " (or by-path for adapters without a serial number)");
        }
        checkLatencyTimer(port, context, findings);
        // The flag is tested first, so the udev record is not read on a machine without
        // ModemManager.
        if (modemManager && !udevIgnoresForModems(port, context)) {
            findings.problem("ModemManager is installed and may probe " + port.device.string() +
                                 " whenever it appears, taking it for seconds",
                             "install the udev rule with ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the adapter, or: sudo "
                             "apt-get remove modemmanager");
        }
        break;
    }
    if (!port.accessible) {
        const std::optional<FileFacts> facts = statFacts(port.entry);
        // When the entry cannot be examined, the fix falls back to dialout, the usual group of
        // serial devices on Debian and its relatives.
        const std::string owner = facts ? groupName(facts->group) : "dialout";
        findings.problem("you may not read and write " + port.device.string(),
                         "join its group: sudo usermod -aG " + owner + " $USER, then log in again");
    }
    // A lock held by the project's own programs is normal use. A holder whose command is unknown
    // is not taken for one of them and is reported as "a process".
    if (port.lock && !isOwnProgram(port.lock->command)) {
        findings.problem(port.device.string() + " is held by " +
                             (port.lock->command.empty() ? std::string("a process") : port.lock->command) + " (pid " +
                             std::to_string(port.lock->pid) + ")",
                         "stop that program (sudo fuser -v " + port.device.string() + " shows it)");
    }
    if (port.speed) {
        // No speed set means no check, but an empty one is a fault: all_of is true for an empty
        // string, so that case needs its own test. "115200" passes and "115200 baud" does not.
        // Whether the line can run at that speed is not examined.
        const bool number = !port.speed->empty() &&
                            std::all_of(port.speed->begin(), port.speed->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!number) {
            findings.problem(port.name + ".speed holds \"" + *port.speed + "\", not a line speed",
                             "display_ctl port " + port.name + " " + port.device.string() + " --speed 115200");
        }
    }
}

// An installation without any ports still gets the finding about the bus port, since any_of is
// false for an empty list.
void checkPorts(const InstallationStatus& status, const DoctorContext& context, Findings& findings) {
    const bool hasBusPort = std::any_of(status.ports.begin(), status.ports.end(),
                                        [&](const PortStatus& port) { return port.name == context.busPort; });
    if (!hasBusPort) {
        findings.problem("no port name " + context.busPort + " in " + status.stateDir.path.string() +
                             ": the MIDI bridge and the units open " + context.busPort,
                         "display_ctl port " + context.busPort + " /dev/serial/by-id/<your adapter> --speed 115200");
    }
    // Worked out once for all ports, because it may walk the whole of /proc. A program that is
    // running counts even when its file is not in the listed directories.
    const bool modemManager = programPresent(context, "ModemManager") || processRunning(context, "ModemManager");
    for (const PortStatus& port : status.ports) {
        checkPort(port, context, modemManager, findings);
    }
    if (programPresent(context, "brltty") || processRunning(context, "brltty")) {
        findings.problem("brltty is installed: it claims many USB serial adapters (CH340, CP210x) as braille "
                         "displays and takes the port away",
                         "sudo apt-get remove brltty (unless you use a braille display)");
    }
}

// The programs that may hold the console's address: the console itself, and
// systemd for it (the socket unit, or systemd-socket-activate; a command name
// is cut at 15 characters).
bool holdsForTheConsole(const std::string& command) {
    return command == "display_ctl" || command == "systemd" || command == "systemd-socket-";
}

// Judges the holder of the address by what can be learned about it. With a pid, the command name
// decides; without one, just the socket's owner is left to go by. An address nobody holds gives no
// finding.
void checkConsoleAddress(const DoctorContext& context, const std::string& host, std::uint16_t port,
                         Findings& findings) {
    const auto holder = findPortHolder(context.procRoot, host, port);
    if (!holder) return;
    const std::string address = console::authority(host, port);
    const std::string restart = "sudo systemctl restart tessaline-console.socket tessaline-console.service";
    if (holder->pid) {
        if (holdsForTheConsole(holder->command)) return;
        const std::string pid = std::to_string(*holder->pid);
        findings.problem("the console's address " + address + " is held by " + holder->command + " (pid " + pid +
                             ", user " + userName(holder->socket.owner) + "): the console cannot listen there",
                         "stop that program (kill " + pid + ", or sudo kill " + pid + "), then: " + restart);
        return;
    }
    // Others' descriptors are closed to us: the socket's owner is known.
    const auto service = accountNamed(context.serviceUser);
    // Root is accepted because systemd may hold the socket for the console, and the service user
    // because the console may run as it. When there is no service user, root alone is accepted.
    if (holder->socket.owner == 0 || (service && holder->socket.owner == service->uid)) return;
    findings.problem("the console's address " + address + " is held by a process of user " +
                         userName(holder->socket.owner) + " (socket inode " + std::to_string(holder->socket.inode) +
                         "): the console cannot listen there",
                     "sudo display_ctl doctor names the process; stop it, then: " + restart);
}

// Both loopback addresses for localhost: a browser may ask either first.
void checkConsolePort(const DoctorContext& context, Findings& findings) {
    std::string error;
    const auto listen = console::parseListenAddress(context.consoleListen, error);
    // An address that does not parse ends the check without a finding; the error text is not
    // passed on.
    if (!listen) return;
    checkConsoleAddress(context, listen->host, listen->port, findings);
    if (listen->alsoIpv6Loopback) {
        checkConsoleAddress(context, std::string(console::kIpv6Loopback), listen->port, findings);
    }
}

}  // namespace

// The state directory comes first, as later findings often follow from it: the advice on write
// access there says "see below" and relies on the group checks coming after it.
std::vector<Finding> diagnose(const InstallationStatus& status, const DoctorContext& context) {
    Findings findings;
    checkStateDirectory(status.stateDir, context, findings);
    checkOperatorGroups(context, findings);
    checkServiceUser(context, findings);
    // These three look at what is inside the directory. Without it they would add a missing mode
    // file and a missing port to the one finding that matters.
    if (status.stateDir.isDirectory) {
        checkModeFile(status.mode, findings);
        checkUserPattern(status.stateDir.path, findings);
        checkPorts(status, context, findings);
    }
    checkConsolePort(context, findings);
    // The move is needed: a member of a local is not moved from implicitly on return, so the
    // vector would be copied.
    return std::move(findings.list);
}

// An empty list is healthy, and so is one that holds just notes.
bool healthy(const std::vector<Finding>& findings) {
    return std::none_of(findings.begin(), findings.end(),
                        [](const Finding& finding) { return finding.severity == Severity::problem; });
}

// Two problems and a note print three findings and end with "2 problems found."; notes alone end
// with "No problems found."
std::string formatFindings(const std::vector<Finding>& findings) {
    std::string text;
    std::size_t problems = 0;
    for (const Finding& finding : findings) {
        const bool problem = finding.severity == Severity::problem;
        problems += problem ? 1 : 0;
        text += (problem ? "problem: " : "note: ") + finding.what + "\n";
        if (!finding.fix.empty()) {
            text += "  fix: " + finding.fix + "\n";
        }
    }
    text += problems == 0 ? "No problems found.\n"
                          : std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found.\n";
    return text;
}

}  // namespace display_ctl
