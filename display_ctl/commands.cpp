/*
 * Ties each command name to its help, its parser and its runner through one table, and builds the
 * tool's own help from the same rows. The commands have different types, so small templates wrap
 * their functions into the common signatures that a row needs: parseAs puts a parsed command into
 * the Command variant, and runAs takes it out again. A lookup by name goes through findCommand,
 * for the help command as well as for outside callers.
 */
#include "display_ctl/commands.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "display_ctl/environment.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// Width of a command's synopsis column in the tool's help.
constexpr std::size_t kSynopsisWidth = 21;

// A command's own parse, its result as the table gives it.
template <typename T, Parsed<T> (*Parse)(std::span<const std::string>)>
std::variant<Command, HelpAsked, std::string> parseAs(std::span<const std::string> args) {
    // The return type is spelled out because the branches return different types and the lambda
    // may have only one. A parsed T becomes a Command; a request for help or an error text moves
    // through unchanged. Moving is fine, as Parse's result is a temporary.
    return std::visit([](auto&& result) -> std::variant<Command, HelpAsked, std::string> {
        using Result = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<Result, T>) {
            return Command{std::move(result)};
        } else {
            return std::move(result);
        }
    }, Parse(args));
}

// An empty result means that the command belongs to another row. It has to be an optional, since
// any int could be a real exit status.
template <typename T, int (*Run)(const T&, const fs::path&, const Environment&)>
std::optional<int> runAs(const Command& command, const fs::path& stateDir, const Environment& env) {
    if (const T* mine = std::get_if<T>(&command)) return Run(*mine, stateDir, env);
    return std::nullopt;
}

// For help texts that don't depend on the state directory: it drops the argument so that they fit
// the table's signature. Those that show the directory, such as toolHelpText, stand in the table
// directly.
template <std::string (*Help)()>
std::string helpOf(const fs::path&) {
    return Help();
}

// Declared early because the two need each other: the table's "help" row names this function, and
// its body walks the table.
std::string toolHelpText(const fs::path& defaultStateDir);

// `help [COMMAND]`: extra arguments are ignored; "help" itself is no topic.
Parsed<HelpCommand> parseHelpArguments(std::span<const std::string> args) {
    auto reading = readOptions(args, {},
                               {.options = ReadingRules::Options::none, .doubleDashEndsOptions = false});
    const auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<HelpCommand>(std::move(reading));
    // An empty topic stands for the tool's own help; helpText finds no row with that name and
    // falls back to it.
    if (read->values.empty()) {
        return HelpCommand{};
    }
    const std::string& topic = read->values.front();
    // "help" is a row of the table, so findCommand would accept it; it is turned away by name.
    if (topic == "help" || findCommand(topic) == nullptr) {
        return "no command '" + topic + "'";
    }
    return HelpCommand{topic};
}

int runHelp(const HelpCommand& command, const fs::path&, const Environment& env) {
    env.out << helpText(command.topic, env.defaultStateDir);
    return kExitSuccess;
}

// The order of the rows is the order in the tool's help. Within a row, parseAs and runAs must name
// the same command type: with two different ones the row would parse its command and then decline
// to run it.
const std::array kCommands{
    CommandEntry{"mode", "mode [N]", "show the mode, or set it (0 image player, 1 MIDI bridge)",
                 helpOf<modeHelpText>, parseAs<ModeCommand, parseModeArguments>, runAs<ModeCommand, runMode>},
    CommandEntry{"pattern", "pattern N1 ... N16", "hand the image player a 24 x 8 user pattern",
                 helpOf<patternHelpText>, parseAs<PatternCommand, parsePatternArguments>,
                 runAs<PatternCommand, runPattern>},
    CommandEntry{"ports", "ports", "list serial ports, port names and MIDI inputs", helpOf<portsHelpText>,
                 parseAs<PortsCommand, parsePortsArguments>, runAs<PortsCommand, runPorts>},
    CommandEntry{"port", "port NAME DEVICE", "map a port name (COM3) to a device [--speed N]",
                 helpOf<portHelpText>, parseAs<PortCommand, parsePortArguments>, runAs<PortCommand, runPort>},
    CommandEntry{"status", "status [--json]", "the mode, a pending pattern, ports and who holds them",
                 helpOf<statusHelpText>, parseAs<StatusCommand, parseStatusArguments>,
                 runAs<StatusCommand, runStatus>},
    CommandEntry{"monitor", "monitor", "follow the running programs: MIDI table lines, the player's progress",
                 helpOf<monitorHelpText>, parseAs<MonitorCommand, parseMonitorArguments>,
                 runAs<MonitorCommand, runMonitor>},
    CommandEntry{"doctor", "doctor", "check the installation and say how to fix it", helpOf<doctorHelpText>,
                 parseAs<DoctorCommand, parseDoctorArguments>, runAs<DoctorCommand, runDoctor>},
    CommandEntry{"note", "note NOTE VELOCITY", "send a note to a MIDI bridge through a midi<n> FIFO",
                 helpOf<noteHelpText>, parseAs<NoteCommand, parseNoteArguments>, runAs<NoteCommand, runNote>},
    CommandEntry{"midi", "midi N NAME", "choose MIDI input N by its name (--clear: by number)",
                 helpOf<midiNameHelpText>, parseAs<MidiNameCommand, parseMidiNameArguments>,
                 runAs<MidiNameCommand, runMidiName>},
    CommandEntry{"serve", "serve", "the operator's console: a page and a JSON API over HTTP", serveHelpText,
                 parseAs<ServeCommand, parseServeArguments>, runAs<ServeCommand, runServe>},
    CommandEntry{"help", "help [COMMAND]", "show this help, or a command's", toolHelpText,
                 parseAs<HelpCommand, parseHelpArguments>, runAs<HelpCommand, runHelp>},
};

std::string toolHelpText(const fs::path& defaultStateDir) {
    std::string commands;
    for (const CommandEntry& entry : kCommands) {
        std::string synopsis{entry.synopsis};
        // Pads the synopsis to the column, and leaves at least one space when it is too long for
        // it. "mode [N]" has 8 characters and grows to 21; one of 21 characters would become 22,
        // so it can't run into the summary.
        synopsis.resize(std::max(kSynopsisWidth, synopsis.size() + 1), ' ');
        commands += "  " + synopsis + std::string(entry.summary) + "\n";
    }
    return "Usage: display_ctl [--dir DIR] COMMAND [ARGUMENTS]\n"
           "\n"
           "Steers the running bitmap_player and midi_bridge through the files in\n"
           "their state directory, and lists the ports they can use.\n"
           "\n"
           "Commands:\n" +
           commands +
           "\n"
           "Options:\n"
           "  --dir DIR   the state directory (default: $TESSALINE_DIR if set, else\n"
           "              the built-in one; now " +
           defaultStateDir.string() +
           ")\n"
           "  -h, --help  show this help; 'display_ctl COMMAND --help' explains a command\n"
           "  --version   show the version\n"
           "\n"
           "Exit status: 0 on success, 1 when the command failed, 2 on a usage error.\n";
}

}  // namespace

std::span<const CommandEntry> commandTable() { return kCommands; }

// The name must match exactly. The pointer leads into the constant table, so the caller doesn't
// own it, and it is null for an unknown name.
const CommandEntry* findCommand(std::string_view name) {
    const auto found = std::ranges::find(kCommands, name, &CommandEntry::name);
    return found == kCommands.end() ? nullptr : &*found;
}

// An unknown topic is no error here: it gets the tool's help. Callers that want to refuse one
// check first, as parseHelpArguments does.
std::string helpText(const std::string& topic, const fs::path& defaultStateDir) {
    const CommandEntry* entry = findCommand(topic);
    return entry != nullptr ? entry->help(defaultStateDir) : toolHelpText(defaultStateDir);
}

}  // namespace display_ctl
