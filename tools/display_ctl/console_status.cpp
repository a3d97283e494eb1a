/*
 * Reads the ports once through gatherPortListing, derives a list of plain-sentence findings from
 * that listing and a few lstat calls, and returns both as one JSON object, so the findings agree
 * with the ports shown beside them.
 */
#include "tools/display_ctl/console_status.h"

#include <sys/stat.h>

#include <string>

#include "tools/display_ctl/port_listing.h"
#include "tools/display_ctl/state_files.h"

namespace display_ctl::console {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> findings(const fs::path& stateDir, const PortListing& listing) {
    std::vector<std::string> found;
    struct stat info {};
    // The later checks all concern what is inside this directory, so without it this is the single
    // finding.
    if (::lstat(stateDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        found.push_back("the state directory " + stateDir.string() + " does not exist");
        return found;
    }
    if (::lstat((stateDir / kModeFileName).c_str(), &info) != 0) {
        found.push_back("no mode file: both programs hold");
    }
    // lstat looks at the entry itself, so a symlink counts as not regular even when it leads to a
    // regular file.
    if (::lstat((stateDir / kUserPatternFileName).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        found.push_back("user.txt is not a regular file: no pattern can be sent until it is removed");
    }
    if (listing.stateDirPorts.empty()) {
        found.push_back("no port name in the state directory (such as COM3 -> /dev/ttyUSB0)");
    }
    for (const std::string& port : listing.stateDirPorts) {
        // This relies on the wording of linkDescription in port_listing.cpp: "COM3 -> /dev/ttyUSB0
        // (missing)" is cut at its first space to give "COM3".
        if (port.find("(missing)") != std::string::npos) {
            found.push_back("port " + port.substr(0, port.find(' ')) + " leads to a device that is not there");
        }
    }
    return found;
}

}  // namespace

nlohmann::json gatherStatus(const fs::path& devRoot, const fs::path& stateDir,
                            const std::vector<platform::MidiPortInfo>& sequencerInputs) {
    const PortListing listing = gatherPortListing(devRoot, stateDir, sequencerInputs);
    return nlohmann::json{
        {"ports", listing.stateDirPorts},
        {"serialDevices", listing.serialDevices},
        {"midiInputs", listing.midiInputs},
        {"findings", findings(stateDir, listing)},
    };
}

}  // namespace display_ctl::console
