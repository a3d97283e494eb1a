/*
 * Takes a snapshot of one installation and renders it for a person or as JSON. collectStatus does
 * the reading: the state directory, the mode, the program views, then the pending pattern, the
 * ports and the MIDI inputs, which are skipped when the state directory is no directory.
 * formatStatus and statusJson work from that snapshot alone, except that formatStatus reads the
 * clock again. Each port is followed from its entry to the device behind it, whose device and
 * inode numbers then find the lock holder in the kernel's lock table.
 */
#include "display_ctl/inspect/status.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <system_error>

#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "platform/runtime_dir.h"
#include "devices/serial_device_posix.h"
#include "display_ctl/store/environment.h"
#include "display_ctl/store/file_facts_posix.h"
#include "display_ctl/store/local_time_posix.h"
#include "display_ctl/store/state_files.h"
#include "display_ctl/inspect/port_listing.h"
#include "display_ctl/inspect/system_text.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// The result is plain ASCII on one line. The backslash is itself escaped, as \x5c, so an escape in
// the output cannot be mistaken for text of the file: a newline gives \n, a tab \x09.
std::string printable(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and the shift below would
        // index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += c;
        } else if (byte == '\n') {
            text += "\\n";
        } else {
            constexpr std::string_view kHex = "0123456789abcdef";
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        }
    }
    return text;
}

// A missing path keeps the defaults apart from the path itself, and only a directory can be
// reported as writable.
StateDirInfo stateDirInfo(const fs::path& path) {
    StateDirInfo info;
    info.path = path;
    const std::optional<FileFacts> facts = statFacts(path);
    if (!facts) {
        return info;
    }
    info.exists = true;
    info.isDirectory = facts->kind == FileKind::directory;
    info.owner = userName(facts->owner);
    info.group = groupName(facts->group);
    info.mode = facts->permissions;
    info.writable = info.isDirectory && mayWriteInto(path);
    return info;
}

ModeStatus modeStatus(const fs::path& stateDir) {
    ModeStatus status;
    // Read exactly as both programs read it: an entry that is not a regular
    // file is never opened and reads as empty.
    const ModeReading reading = readMode(stateDir);
    status.state = reading.state;
    status.reason = reading.reason;
    status.playerMode = reading.playerMode;
    status.bridgeLive = reading.bridgeLive;
    status.text = printable(reading.text.value_or(""));
    // These three states give both programs a mode to act on, so the texts below follow playerMode
    // and bridgeLive. For a missing or unopenable file they give each program's own error instead.
    const bool readable = status.state == ModeFileState::integer || status.state == ModeFileState::noInteger ||
                          status.state == ModeFileState::notRegular;
    if (!readable) {
        status.player = "prints \"Error opening mode.txt\" and waits";
        status.bridge = "ends with \"Could not open mode.txt.\"";
    } else {
        status.player = status.playerMode == 0 ? "may transmit (mode 0)"
                                               : "waits for mode 0 (reads " + std::to_string(status.playerMode) + ")";
        status.bridge = status.bridgeLive ? "live: sends the live row" : "released: leaves the port alone";
    }
    return status;
}

// Looks at the entry itself and does not follow a link, so a link named user.txt gets the note and
// is not pending. No entry at all leaves neither a pattern nor a note.
void patternStatus(const fs::path& stateDir, InstallationStatus& status) {
    const std::optional<FileFacts> facts = lstatFacts(state::userPatternPath(stateDir));
    if (!facts) {
        return;
    }
    if (facts->kind == FileKind::regular) {
        status.patternPending = true;
    } else {
        status.patternNote = "user.txt is not a regular file: no pattern is pending";
    }
}

// The error-code overloads end the list early instead of throwing when the directory cannot be
// read. Directory order is unspecified, so sorting keeps the output stable; it goes by text, which
// puts COM10 before COM2.
std::vector<fs::path> sortedEntries(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it{dir, error}, end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The kernel's name of a tty (ttyUSB0), from sysfs; empty when it has none.
std::string sysfsTtyName(dev_t device) {
    std::error_code error;
    const fs::path link = "/sys/dev/char/" + std::to_string(majorOf(device)) + ":" + std::to_string(minorOf(device));
    // The link for 188:0 ends in ".../tty/ttyUSB0": the last part is the name, and the "tty"
    // before it shows that the character device is a terminal. Anything else gives an empty name.
    const fs::path target = fs::read_symlink(link, error);
    if (error || target.parent_path().filename() != "tty") {
        return {};
    }
    return target.filename().string();
}

void classifyDevice(PortStatus& port) {
    port.kind = classifyDevicePath(port.entry, &port.deviceName);
    // A link whose device is unplugged stops here, so `device` stays empty and statusJson writes
    // null for it.
    if (port.kind == DeviceKind::missing) {
        return;
    }
    std::error_code error;
    port.device = fs::canonical(port.entry, error);
    port.accessible = mayReadAndWrite(port.entry);
}

std::optional<std::string> speedOf(const fs::path& stateDir, const std::string& name) {
    const platform::EntryReading reading = platform::readEntry(state::speedPath(stateDir, name), state::kSpeedRule);
    // A speed file over its bound is still shown, by the bytes that were read; in any other state
    // but ok the port has no speed.
    if (reading.state != platform::EntryState::ok && reading.state != platform::EntryState::tooBig) {
        return std::nullopt;
    }
    return printable(std::string(state::trimBlanks(reading.bytes)));
}

std::optional<LockHolder> lockOf(const fs::path& entry) {
    const std::optional<FileFacts> node = statFacts(entry);
    if (!node) {
        return std::nullopt;
    }
    // The lock table names files by file system and inode, not by path or by the device's own
    // major and minor, so the facts must be those of the node behind the link.
    const auto pid = lockHolderIn(wholeTextOf("/proc/locks"), node->fileSystem, node->inode);
    if (!pid) {
        return std::nullopt;
    }
    // The process may end between the two reads; the command is then empty and portLine says "a
    // process".
    return LockHolder{*pid, firstLineOf("/proc/" + std::to_string(*pid) + "/comm")};
}

// Only links and character devices with a port's name are listed. The entry is examined without
// following it, so a link to a device that is gone still appears, with its speed but without a
// lock.
std::vector<PortStatus> portStatuses(const fs::path& stateDir) {
    std::vector<PortStatus> ports;
    for (const fs::path& entry : sortedEntries(stateDir)) {
        const std::string name = entry.filename().string();
        const std::optional<FileFacts> facts = state::isPortEntryName(name) ? lstatFacts(entry) : std::nullopt;
        if (!facts || (facts->kind != FileKind::link && facts->kind != FileKind::characterDevice)) {
            continue;
        }
        PortStatus port;
        port.name = name;
        port.entry = entry;
        port.isLink = facts->kind == FileKind::link;
        if (port.isLink) {
            std::error_code error;
            port.linkTarget = fs::read_symlink(entry, error).string();
        }
        classifyDevice(port);
        port.speed = speedOf(stateDir, name);
        if (port.kind != DeviceKind::missing) {
            port.lock = lockOf(entry);
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

// An environment without a systemMidiInputs function counts as a system with no inputs. The
// numbers are those chooseMidiInputs gives, not positions in this list.
std::vector<MidiInputStatus> midiStatuses(const fs::path& stateDir, const Environment& env) {
    // The streams of the state directory are the choice's own business: only
    // the sequencer's inputs come from the system.
    const std::vector<devices::MidiPortInfo> systemInputs =
        env.systemMidiInputs ? env.systemMidiInputs() : std::vector<devices::MidiPortInfo>{};
    std::vector<MidiInputStatus> inputs;
    for (const auto& input : devices::chooseMidiInputs(stateDir, systemInputs)) {
        inputs.push_back({input.number, describeMidiInput(input),
                          input.choice.kind == devices::MidiEntryChoice::Kind::stream});
    }
    return inputs;
}

// Digits without a prefix: permissions rwxr-x--- give "750".
std::string octal(unsigned mode) {
    std::ostringstream text;
    text << std::oct << mode;
    return text.str();
}

std::string modeStateName(ModeFileState state) {
    switch (state) {
    case ModeFileState::missing:
        return "missing";
    case ModeFileState::unopenable:
        return "unreadable";
    case ModeFileState::notRegular:
        return "not a regular file";
    case ModeFileState::noInteger:
        return "no integer";
    case ModeFileState::integer:
        break;
    }
    return "integer";
}

// Short words for the JSON; describeKind has the longer ones for people.
std::string kindName(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::missing:
        return "missing";
    case DeviceKind::serialLine:
        return "serial";
    case DeviceKind::pseudoTerminal:
        return "pseudo-terminal";
    case DeviceKind::notSerial:
        break;
    }
    return "not-serial";
}

// Builds for example "  COM3 -> /dev/ttyUSB0: /dev/ttyUSB0, serial line, free". "free" needs a
// device that is there and no holder found; a missing device gets neither "held by" nor "free".
std::string portLine(const PortStatus& port) {
    std::string line = "  " + port.name;
    if (port.isLink) {
        line += " -> " + port.linkTarget;
    }
    if (port.kind == DeviceKind::missing) {
        line += ": device not there";
    } else {
        line += ": " + port.device.string() + ", " + describeKind(port.kind);
        if (!port.accessible) {
            line += ", no access for this user";
        }
    }
    if (port.speed) {
        line += ", speed " + *port.speed;
    }
    if (port.lock) {
        line += ", held by " + (port.lock->command.empty() ? std::string("a process") : port.lock->command) +
                " (pid " + std::to_string(port.lock->pid) + ")";
    } else if (port.kind != DeviceKind::missing) {
        line += ", free";
    }
    return line + "\n";
}

}  // namespace

// Returns the first holder with a usable pid. In the sample line below, word 4 is the pid 1234 and
// word 5 is the file: major 0, minor 5, inode 87. Waiters are skipped because they do not hold the
// lock, and their arrow shifts the columns by one.
std::optional<pid_t> lockHolderIn(const std::string& locksText, dev_t fileSystem, ino_t inode) {
    std::istringstream lines{locksText};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields{line};
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters carry "->".
        if (words.size() < 6 || words[1] == "->") {
            continue;
        }
        unsigned fsMajor = 0;
        unsigned fsMinor = 0;
        unsigned long long fileInode = 0;
        char colon1 = 0;
        char colon2 = 0;
        std::istringstream id{words[5]};
        // Major and minor are hexadecimal but the inode is decimal, hence the switch of base
        // halfway: "08:10:87" is major 8, minor 16, inode 87.
        id >> std::hex >> fsMajor >> colon1 >> fsMinor >> colon2 >> std::dec >> fileInode;
        if (!id || colon1 != ':' || colon2 != ':') {
            continue;
        }
        if (fsMajor == majorOf(fileSystem) && fsMinor == minorOf(fileSystem) && fileInode == inode) {
            pid_t pid = 0;
            const auto [end, error] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
            // The kernel lists some locks without a usable pid, such as -1 for open file
            // description locks; the search then goes on with the next line.
            if (error == std::errc{} && pid > 0) {
                return pid;
            }
        }
    }
    return std::nullopt;
}

// `kernelName` may be null, and it is written only for a serial line or a pseudo-terminal;
// otherwise the caller's string stays as it was.
DeviceKind classifyDevicePath(const fs::path& path, std::string* kernelName) {
    const std::optional<FileFacts> facts = statFacts(path);
    if (!facts) {
        return DeviceKind::missing;
    }
    if (facts->kind != FileKind::characterDevice) {
        return DeviceKind::notSerial;
    }
    // The programs' own rule, so that status and doctor say what an open would do.
    const devices::SerialDeviceVerdict verdict = devices::classifySerialDevice(majorOf(facts->device), minorOf(facts->device));
    if (kernelName && verdict.kind == devices::SerialDeviceKind::serialLine) {
        *kernelName = sysfsTtyName(facts->device);
    } else if (kernelName && verdict.kind == devices::SerialDeviceKind::pseudoTerminal) {
        // A port entry is often a link, so it is resolved first: /dev/pts/4 then gives "pts/4".
        std::error_code error;
        *kernelName = fs::canonical(path, error).lexically_relative("/dev").string();  // pts/N
    }
    switch (verdict.kind) {
    case devices::SerialDeviceKind::serialLine:
        return DeviceKind::serialLine;
    case devices::SerialDeviceKind::pseudoTerminal:
        return DeviceKind::pseudoTerminal;
    case devices::SerialDeviceKind::notSerial:
        break;
    }
    return DeviceKind::notSerial;
}

std::string describeKind(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::missing:
        return "not there";
    case DeviceKind::serialLine:
        return "serial line";
    case DeviceKind::pseudoTerminal:
        return "pseudo-terminal (a simulated display)";
    case DeviceKind::notSerial:
        break;
    }
    return "not a serial line";
}

InstallationStatus collectStatus(const fs::path& stateDir, const Environment& env) {
    InstallationStatus status;
    status.stateDir = stateDirInfo(stateDir);
    status.mode = modeStatus(stateDir);
    status.runtimeDir = platform::runtimeDirectoryFor(stateDir);
    // One reading of the clock serves both views, so player and bridge are judged at the same
    // instant.
    const std::int64_t now = nowMs();
    status.player = readPlayerView(stateDir, status.runtimeDir, now);
    status.bridge = readProgramView(status.runtimeDir, state::ProgramKind::bridge, now);
    status.programme =
        readProgrammeView(stateDir, status.runtimeDir, systemCalendarSeconds(), systemLocalCalendar());
    // The program views above are filled in even without a state directory; what follows looks
    // inside it and would find nothing.
    if (!status.stateDir.isDirectory) {
        return status;
    }
    patternStatus(stateDir, status);
    status.ports = portStatuses(stateDir);
    status.midiInputs = midiStatuses(stateDir, env);
    return status;
}

// Without a state directory the text is a single line and the programs are left out, though
// statusJson still reports them.
std::string formatStatus(const InstallationStatus& status) {
    const StateDirInfo& dir = status.stateDir;
    std::string text = "State directory: " + dir.path.string();
    if (!dir.exists) {
        return text + " (missing)\n";
    }
    if (!dir.isDirectory) {
        return text + " (not a directory)\n";
    }
    text += " (owner " + dir.owner + ", group " + dir.group + ", mode " + octal(dir.mode) +
            (dir.writable ? ", writable" : ", read-only for this user") + ")\n";
    const ModeStatus& mode = status.mode;
    text += "Mode: ";
    // Three forms: no file to read, with the reason in brackets if there is one; a file with
    // something wrong, by its reason; otherwise the escaped text in quotes.
    if (mode.state == ModeFileState::missing || mode.state == ModeFileState::unopenable) {
        text += "mode.txt " + modeStateName(mode.state) + (mode.reason.empty() ? "" : " (" + mode.reason + ")") + "\n";
    } else if (!mode.reason.empty()) {
        text += "mode.txt is " + mode.reason + "\n";
    } else {
        text += "\"" + mode.text + "\"\n";
    }
    text += "  image player: " + mode.player + "\n";
    text += "  MIDI bridge:  " + mode.bridge + "\n";
    // A pending pattern comes first, then the note about an entry of the wrong type, then "none
    // pending".
    text += "User pattern: " +
            (status.patternPending ? std::string("pending (the image player shows it next in mode 0)")
                                   : status.patternNote.empty() ? std::string("none pending") : status.patternNote) +
            "\n";
    text += "Ports:\n";
    if (status.ports.empty()) {
        text += "  (none: the programs open COMn as /dev/ttyS<n-1>; map COM3 with 'display_ctl port')\n";
    }
    for (const PortStatus& port : status.ports) {
        text += portLine(port);
    }
    text += "MIDI inputs (midi_bridge --in <n>):\n";
    if (status.midiInputs.empty()) {
        text += "  (none)\n";
    }
    for (const MidiInputStatus& input : status.midiInputs) {
        text += "  " + std::to_string(input.number) + ": " + input.description + "\n";
    }
    text += "Programs (status entries in " + status.runtimeDir.string() + "):\n";
    // Taken afresh, so ages count up to the moment of printing, while running or not was settled
    // when the status was collected.
    const std::int64_t now = nowMs();
    text += "  " + programLine(status.player, now);
    text += "  " + programLine(status.bridge, now);
    // The programme's line only where there is a programme, or its runner.
    if (status.programme.present || status.programme.liveness != state::Liveness::absent) {
        text += "  " + programmeLine(status.programme) + "\n";
    }
    return text;
}

// Writes the same top-level keys whatever was found, so a reader need not test for them; a missing
// state directory shows as "exists": false with empty lists.
std::string statusJson(const InstallationStatus& status) {
    using nlohmann::json;
    const StateDirInfo& dir = status.stateDir;
    json out;
    out["state_directory"] = {{"path", dir.path.string()}, {"exists", dir.exists},
                              {"is_directory", dir.isDirectory}, {"owner", dir.owner},
                              {"group", dir.group}, {"mode", octal(dir.mode)}, {"writable", dir.writable}};
    const ModeStatus& mode = status.mode;
    out["mode"] = {{"state", modeStateName(mode.state)},
                   {"text", mode.text},
                   {"player_mode", mode.playerMode},
                   {"bridge_live", mode.bridgeLive},
                   {"reason", mode.reason},
                   {"image_player", mode.player},
                   {"midi_bridge", mode.bridge}};
    out["user_pattern"] = {{"pending", status.patternPending}, {"note", status.patternNote}};
    // Set to an array explicitly, because a value that is never pushed to would come out as null
    // instead of [].
    out["ports"] = json::array();
    for (const PortStatus& port : status.ports) {
        json entry = {{"name", port.name},
                      {"entry", port.entry.string()},
                      {"link", port.isLink ? json(port.linkTarget) : json(nullptr)},
                      {"device", port.device.empty() ? json(nullptr) : json(port.device.string())},
                      {"present", port.kind != DeviceKind::missing},
                      {"kind", kindName(port.kind)},
                      {"kernel_name", port.deviceName},
                      {"accessible", port.accessible},
                      {"speed", port.speed ? json(*port.speed) : json(nullptr)},
                      {"lock", nullptr}};
        // The entry starts with "lock" as null, so the key is there for a port that nobody holds
        // too.
        if (port.lock) {
            entry["lock"] = {{"pid", port.lock->pid}, {"command", port.lock->command}};
        }
        out["ports"].push_back(std::move(entry));
    }
    out["midi_inputs"] = json::array();
    for (const MidiInputStatus& input : status.midiInputs) {
        out["midi_inputs"].push_back(
            {{"number", input.number}, {"description", input.description}, {"stream", input.stream}});
    }
    out["programs"] = {{"bitmap_player", programJson(status.player)},
                       {"midi_bridge", programJson(status.bridge)},
                       {"programme", programmeProgramJson(status.programme)}};
    // Names that are not UTF-8 (a sequencer port, a link target) are shown
    // with replacement characters rather than refused.
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace display_ctl
