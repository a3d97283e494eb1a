// What an installation looks like right now: the state directory, the mode as
// each program reads it, a pending user pattern, the port names with the
// devices behind them and who holds them, and the MIDI inputs.
//
// How this works
// - collectStatus() only looks: it reads small files in the state directory,
//   lstat()s and stat()s the port entries and their devices, and reads
//   /proc/locks to see which process holds a device's lock. It never opens a
//   serial port: an open alone can reset a board (DTR) or take a port that a
//   running program is about to open.
// - A device's lock shows in /proc/locks by its device number and inode (the
//   inode of the device node in /dev), which anyone may read; the holder's
//   command name comes from /proc/<pid>/comm.
// - formatStatus() and statusJson() are pure renderings of the same value, so
//   the command line and any other front end show the same facts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "display_ctl/store/mode_reading.h"
#include "display_ctl/inspect/program_view.h"
#include "display_ctl/inspect/programme_view.h"

namespace display_ctl {

struct Environment;

struct StateDirInfo {
    std::filesystem::path path;
    bool exists = false;       // something is there
    bool isDirectory = false;  // and it is a directory
    std::string owner;         // user name, or the number when it has none
    std::string group;         // group name, or the number when it has none
    unsigned mode = 0;         // permission bits with setgid (07777)
    bool writable = false;     // by this process
};

struct ModeStatus {
    ModeFileState state = ModeFileState::missing;
    std::string text;       // the file's first bytes, printable (\xNN for others)
    int playerMode = -1;    // what the image player reads
    bool bridgeLive = false;
    std::string reason;     // why it could not be read, when unopenable
    std::string player;     // what the image player does with it
    std::string bridge;     // what the MIDI bridge does with it
};

enum class DeviceKind { missing, serialLine, pseudoTerminal, notSerial };

struct LockHolder {
    pid_t pid = 0;
    std::string command;  // /proc/<pid>/comm, empty when gone
};

struct PortStatus {
    std::string name;                 // the port name (COM3)
    std::filesystem::path entry;      // <state directory>/<name>
    bool isLink = false;
    std::string linkTarget;           // where the link points, as written
    std::filesystem::path device;     // the device it leads to (links followed); empty when missing
    DeviceKind kind = DeviceKind::missing;
    std::string deviceName;           // kernel name (ttyUSB0, pts/3), empty when unknown
    bool accessible = false;          // this process may read and write it
    std::optional<std::string> speed; // the NAME.speed file's text, trimmed
    std::optional<LockHolder> lock;   // who holds the device's lock
};

struct MidiInputStatus {
    int number = 0;            // the number midi_bridge --in takes
    std::string description;   // a stream entry with its kind, or the sequencer port name
    bool stream = false;       // a midi<n> entry in the state directory
};

struct InstallationStatus {
    StateDirInfo stateDir;
    ModeStatus mode;
    bool patternPending = false;
    std::string patternNote;  // why a user.txt entry is not a pending pattern
    std::vector<PortStatus> ports;
    std::vector<MidiInputStatus> midiInputs;
    std::filesystem::path runtimeDir;  // where the programs publish their status entries
    ProgramView player;
    ProgramView bridge;
    ProgrammeView programme;  // the programme's runner and where the programme stands
};

// Gathers the status of the installation that uses `stateDir`. The MIDI
// sequencer inputs and /dev come from `env`.
InstallationStatus collectStatus(const std::filesystem::path& stateDir, const Environment& env);

// The lock holders of /proc/locks (`locksText`) for a device with this
// device number and inode; exposed for tests with a made-up table.
std::optional<pid_t> lockHolderIn(const std::string& locksText, dev_t fileSystem, ino_t inode);

// What `path` leads to (links followed), without opening it; `kernelName`
// gets ttyUSB0 or pts/3 where known.
DeviceKind classifyDevicePath(const std::filesystem::path& path, std::string* kernelName = nullptr);

// "serial line", "pseudo-terminal (simulated display)", ...
std::string describeKind(DeviceKind kind);

// The status as a person reads it, several lines.
std::string formatStatus(const InstallationStatus& status);
// The status as one JSON object (pretty-printed, ending with a line end).
std::string statusJson(const InstallationStatus& status);

}  // namespace display_ctl
