// The display_ctl command line: parsing into a command, and running it.
//
// How this works
// - parseCommandLine() turns the arguments (without the program name) into an
//   Invocation or a UsageError; it reads no files. Options are long options
//   ("--wait 5" or "--wait=5") plus -h, so that any other argument starting
//   with '-' is a value: "-1" is a number for `mode` and `pattern`. "--" ends
//   the options.
// - runDisplayCtl() parses and runs, printing results on `out` and problems
//   on `err` (one line each), and returns the exit status: 0 on success,
//   1 when the command failed, 2 on a usage error. Everything the run needs
//   from outside (state directory default, /dev, the MIDI sequencer inputs,
//   standard input) comes in through Environment, so tests run it in-process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "devices/midi_in.h"
#include "display_ctl/doctor_command.h"
#include "display_ctl/port_command.h"
#include "display_ctl/state_files.h"
#include "display_ctl/status_command.h"

namespace display_ctl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::chrono::seconds kDefaultPatternWait{30};

struct HelpCommand {
    std::string topic;  // empty for the tool, else a command name
};
struct ModeCommand {
    std::optional<int> newMode;  // nullopt: show the mode
};
struct PatternCommand {
    std::optional<PatternNumbers> numbers;  // given on the command line
    std::optional<std::string> source;      // --from FILE, "-" for standard input
    std::optional<std::chrono::milliseconds> waitLimit = kDefaultPatternWait;  // nullopt: --no-wait
};
struct PortsCommand {};
// midi N NAME: sequencer input NAME for midi_bridge --in N; midi N --clear.
struct MidiNameCommand {
    int port = 0;
    std::optional<std::string> name;  // nullopt: --clear
};
enum class NoteKind { on, off, fifoOnly };
struct NoteCommand {
    NoteKind kind = NoteKind::on;
    int port = 0;
    int channel = 0;
    int note = 0;
    int velocity = 0;
};
struct ServeCommand {
    std::string listen = "127.0.0.1:8024";
    std::optional<std::filesystem::path> tokenFile;  // nullopt: console.token in the state directory
    int maxStreams = 4;
};
struct VersionCommand {};
using Command = std::variant<HelpCommand, ModeCommand, PatternCommand, PortsCommand, NoteCommand, PortCommand,
                             StatusCommand, DoctorCommand, VersionCommand, ServeCommand, MidiNameCommand>;

struct Invocation {
    std::optional<std::filesystem::path> stateDir;  // --dir
    Command command;
};
struct UsageError {
    std::string message;  // one line, starting with "display_ctl"
};

std::variant<Invocation, UsageError> parseCommandLine(const std::vector<std::string>& args);

// The --help text of the tool (empty topic) or of one command.
std::string helpText(const std::string& topic, const std::filesystem::path& defaultStateDir);

struct Environment {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    std::filesystem::path defaultStateDir;
    std::filesystem::path devRoot = "/dev";
    // Every input port of the MIDI system (the ALSA sequencer) in its plain numbering.
    std::function<std::vector<platform::MidiPortInfo>()> systemMidiInputs{};
    std::chrono::milliseconds patternPollInterval{20};
};

int runDisplayCtl(const std::vector<std::string>& args, const Environment& env);

}  // namespace display_ctl
