// The checks of `display_ctl doctor`: what stops a real installation from
// showing anything, each with what to do about it.
//
// How this works
// - diagnose() looks at an InstallationStatus (collectStatus()) and at the
//   system around it: the user and group database, this process's groups, the
//   service user's groups, the adapter's latency timer and udev properties
//   under /sys and /run/udev, and services known to grab serial ports
//   (ModemManager, brltty), and who holds the console's address when another
//   program does (/proc/net/tcp). Like the status it never opens a serial port.
// - A finding is a problem (something that keeps the display dark or a unit
//   from starting) or a note (worth knowing, nothing broken). The doctor
//   succeeds when there is no problem.
// - Paths and names of the system come in through DoctorContext so that tests
//   can point them at a made-up tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "display_ctl/inspect/listen_address.h"
#include "platform/state_dir.h"
#include "display_ctl/inspect/status.h"

namespace display_ctl {

enum class Severity { problem, note };

struct Finding {
    Severity severity = Severity::problem;
    std::string what;  // what is wrong, one sentence
    std::string fix;   // how to fix it: a command or a short instruction
};

struct DoctorContext {
    std::string serviceUser = "tessaline";
    std::string group = "tessaline";             // the operators' group that owns the state directory
    std::vector<std::string> deviceGroups = {"dialout", "audio"};
    std::string busPort = "COM3";                // the port name the MIDI bridge and the units use
    // The installation's state directory. Another one that belongs to the user
    // running the doctor is a private one (a test, the demo): only that user
    // uses it, so the operators' group and its mode are no problem there.
    std::filesystem::path installedStateDir = platform::defaultStateDirectory();
    std::filesystem::path sysRoot = "/sys";
    std::filesystem::path udevData = "/run/udev/data";
    std::filesystem::path procRoot = "/proc";
    std::string consoleListen{console::kDefaultListen};  // the console's address, also the socket unit's
    std::vector<std::filesystem::path> programDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
};

std::vector<Finding> diagnose(const InstallationStatus& status, const DoctorContext& context);

// The findings as printed: "problem: ..." with an indented "fix: ..." line,
// notes likewise, and a closing summary line.
std::string formatFindings(const std::vector<Finding>& findings);

// True when no finding is a problem.
bool healthy(const std::vector<Finding>& findings);

}  // namespace display_ctl
