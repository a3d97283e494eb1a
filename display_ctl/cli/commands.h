// The commands of display_ctl, in one table: each row gives a command's name,
// its line in the tool's help, its own help text, how its arguments are read
// and how it runs. The tool's help, the command line's parsing (cli.h) and
// the run all come from this table, so a command exists in one place.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "display_ctl/cli/doctor_command.h"
#include "display_ctl/cli/midi_commands.h"
#include "display_ctl/cli/mode_command.h"
#include "display_ctl/cli/monitor_command.h"
#include "display_ctl/cli/option_reader.h"
#include "display_ctl/cli/pattern_command.h"
#include "display_ctl/cli/picture_command.h"
#include "display_ctl/cli/port_command.h"
#include "display_ctl/cli/programme_command.h"
#include "display_ctl/cli/ports_command.h"
#include "display_ctl/cli/serve_command.h"
#include "display_ctl/cli/status_command.h"
#include "display_ctl/cli/token_command.h"

namespace display_ctl {

struct Environment;

struct HelpCommand {
    std::string topic;  // empty for the tool, else a command name ("picture add" for a subcommand)
};
struct VersionCommand {};
using Command = std::variant<HelpCommand, ModeCommand, PatternCommand, PortsCommand, NoteCommand, PortCommand,
                             StatusCommand, DoctorCommand, VersionCommand, ServeCommand, MidiNameCommand,
                             PictureCommand, TokenCommand, MonitorCommand, ProgrammeCommand>;

struct CommandEntry {
    std::string_view name;      // "mode"
    std::string_view synopsis;  // "mode [N]", for the tool's help
    std::string_view summary;   // what it does, in one line of the tool's help
    std::string (*help)(const std::filesystem::path& defaultStateDir);
    // The arguments after the command's name.
    std::variant<Command, HelpAsked, std::string> (*parse)(std::span<const std::string> args);
    // Runs the command when it is this row's; nullopt for another's.
    std::optional<int> (*run)(const Command& command, const std::filesystem::path& stateDir, const Environment& env);
    // A command made of subcommands (`picture add ...`) lists them here, each
    // a row like this one: its name is the word after the command's, its
    // synopsis and help the whole line. The command's own parse and run hand
    // over to them.
    std::span<const CommandEntry> (*subcommands)() = nullptr;
};

// Every command, in the order of the tool's help.
std::span<const CommandEntry> commandTable();
const CommandEntry* findCommand(std::string_view name);

// The subcommand `name` of `command`, or nullptr.
const CommandEntry* findSubcommand(const CommandEntry& command, std::string_view name);

// The --help text of the tool (empty topic), of one command or of a
// subcommand ("picture add").
std::string helpText(const std::string& topic, const std::filesystem::path& defaultStateDir);

}  // namespace display_ctl
