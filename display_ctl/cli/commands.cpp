#include "display_ctl/cli/commands.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "display_ctl/store/environment.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// Width of a command's synopsis column in the tool's help.
constexpr std::size_t kSynopsisWidth = 21;

// A command's own parse, its result as the table gives it.
template <typename T, Parsed<T> (*Parse)(std::span<const std::string>)>
std::variant<Command, HelpAsked, std::string> parseAs(std::span<const std::string> args) {
    return std::visit([](auto&& result) -> std::variant<Command, HelpAsked, std::string> {
        using Result = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<Result, T>) {
            return Command{std::move(result)};
        } else {
            return std::move(result);
        }
    }, Parse(args));
}

template <typename T, int (*Run)(const T&, const fs::path&, const Environment&)>
std::optional<int> runAs(const Command& command, const fs::path& stateDir, const Environment& env) {
    if (const T* mine = std::get_if<T>(&command)) return Run(*mine, stateDir, env);
    return std::nullopt;
}

template <std::string (*Help)()>
std::string helpOf(const fs::path&) {
    return Help();
}

// A subcommand's parse and run: its own command held in the command's.
template <typename Whole, typename T, Parsed<T> (*Parse)(std::span<const std::string>)>
std::variant<Command, HelpAsked, std::string> parsePartAs(std::span<const std::string> args) {
    return std::visit([](auto&& result) -> std::variant<Command, HelpAsked, std::string> {
        using Result = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<Result, T>) {
            return Command{Whole{std::move(result)}};
        } else {
            return std::move(result);
        }
    }, Parse(args));
}

template <typename Whole, typename T, int (*Run)(const T&, const fs::path&, const Environment&)>
std::optional<int> runPartAs(const Command& command, const fs::path& stateDir, const Environment& env) {
    const Whole* whole = std::get_if<Whole>(&command);
    if (whole == nullptr) return std::nullopt;
    if (const T* mine = std::get_if<T>(&whole->action)) return Run(*mine, stateDir, env);
    return std::nullopt;
}

// A command made of subcommands runs the one its command holds.
template <std::span<const CommandEntry> (*Subcommands)()>
std::optional<int> runSubcommand(const Command& command, const fs::path& stateDir, const Environment& env) {
    for (const CommandEntry& entry : Subcommands()) {
        if (const auto status = entry.run(command, stateDir, env)) return status;
    }
    return std::nullopt;
}

// The help of a command made of subcommands: its own text, then one line
// per subcommand from the table.
std::string subcommandsHelp(std::string_view usage, std::string_view about,
                            std::span<const CommandEntry> subcommands) {
    constexpr std::size_t kWidth = 25;
    std::string text = "Usage: display_ctl [--dir DIR] " + std::string(usage) + "\n\n" + std::string(about) +
                       "\n\nCommands:\n";
    for (const CommandEntry& entry : subcommands) {
        std::string synopsis{entry.synopsis};
        synopsis.resize(std::max(kWidth, synopsis.size() + 1), ' ');
        text += "  " + synopsis + std::string(entry.summary) + "\n";
    }
    return text;
}

// Reached only without a known subcommand (cli.cpp hands a known one its
// arguments): asks for the help, or names the problem.
std::variant<Command, HelpAsked, std::string> parseWithoutSubcommand(std::string_view command,
                                                                    std::span<const std::string> args) {
    if (args.empty()) return std::string("needs a subcommand");
    if (args.front() == "-h" || args.front() == "--help") return HelpAsked{};
    return "no " + std::string(command) + " command '" + args.front() + "'";
}

const std::array kPictureCommands{
    CommandEntry{"add", "picture add NAME FILE", "convert an image file into library picture NAME",
                 helpOf<pictureAddHelpText>, parsePartAs<PictureCommand, PictureAdd, parsePictureAddArguments>,
                 runPartAs<PictureCommand, PictureAdd, runPictureAdd>},
    CommandEntry{"text", "picture text NAME TEXT", "draw TEXT as library picture NAME",
                 helpOf<pictureTextHelpText>, parsePartAs<PictureCommand, PictureText, parsePictureTextArguments>,
                 runPartAs<PictureCommand, PictureText, runPictureText>},
    CommandEntry{"list", "picture list [--json]", "list the library, marking the picture that plays",
                 helpOf<pictureListHelpText>, parsePartAs<PictureCommand, PictureList, parsePictureListArguments>,
                 runPartAs<PictureCommand, PictureList, runPictureList>},
    CommandEntry{"show", "picture show NAME", "show a library picture as the display shows it",
                 helpOf<pictureShowHelpText>, parsePartAs<PictureCommand, PictureShow, parsePictureShowArguments>,
                 runPartAs<PictureCommand, PictureShow, runPictureShow>},
    CommandEntry{"play", "picture play NAME", "make a library picture the one the image player plays",
                 helpOf<picturePlayHelpText>, parsePartAs<PictureCommand, PicturePlay, parsePicturePlayArguments>,
                 runPartAs<PictureCommand, PicturePlay, runPicturePlay>},
    CommandEntry{"remove", "picture remove NAME", "remove a picture from the library",
                 helpOf<pictureRemoveHelpText>,
                 parsePartAs<PictureCommand, PictureRemove, parsePictureRemoveArguments>,
                 runPartAs<PictureCommand, PictureRemove, runPictureRemove>},
    CommandEntry{"restore", "picture restore NAME", "put a removed picture back into the library",
                 helpOf<pictureRestoreHelpText>,
                 parsePartAs<PictureCommand, PictureRestore, parsePictureRestoreArguments>,
                 runPartAs<PictureCommand, PictureRestore, runPictureRestore>},
};

std::span<const CommandEntry> pictureSubcommands() { return kPictureCommands; }

std::string pictureHelpText(const fs::path&) {
    return subcommandsHelp("picture COMMAND [ARGUMENTS]",
                           "The picture library: pictures/NAME.bmp in the state directory, made from\n"
                           "image files or text, and picture.bmp, the picture the image player plays.\n"
                           "'display_ctl picture COMMAND --help' explains a command.",
                           kPictureCommands);
}

std::variant<Command, HelpAsked, std::string> parsePictureArguments(std::span<const std::string> args) {
    return parseWithoutSubcommand("picture", args);
}

const std::array kProgrammeCommands{
    CommandEntry{"show", "programme show [--json]", "open or closed, the step playing, the next ones",
                 helpOf<programmeShowHelpText>,
                 parsePartAs<ProgrammeCommand, ProgrammeShow, parseProgrammeShowArguments>,
                 runPartAs<ProgrammeCommand, ProgrammeShow, runProgrammeShow>},
    CommandEntry{"check", "programme check [FILE]", "check a programme: FILE:LINE: reason per fault",
                 helpOf<programmeCheckHelpText>,
                 parsePartAs<ProgrammeCommand, ProgrammeCheck, parseProgrammeCheckArguments>,
                 runPartAs<ProgrammeCommand, ProgrammeCheck, runProgrammeCheck>},
    CommandEntry{"set", "programme set FILE", "check FILE and put it in place in one step",
                 helpOf<programmeSetHelpText>, parsePartAs<ProgrammeCommand, ProgrammeSet, parseProgrammeSetArguments>,
                 runPartAs<ProgrammeCommand, ProgrammeSet, runProgrammeSet>},
    CommandEntry{"run", "programme run", "run the programme: the mode by the hours, the pictures in turn",
                 helpOf<programmeRunHelpText>,
                 parsePartAs<ProgrammeCommand, ProgrammeRunCommand, parseProgrammeRunArguments>,
                 runPartAs<ProgrammeCommand, ProgrammeRunCommand, runProgrammeRun>},
    CommandEntry{"pause", "programme pause", "hold the steps where they are", helpOf<programmePauseHelpText>,
                 parsePartAs<ProgrammeCommand, ProgrammePause, parseProgrammePauseArguments>,
                 runPartAs<ProgrammeCommand, ProgrammePause, runProgrammePause>},
    CommandEntry{"resume", "programme resume", "let the steps go on", helpOf<programmeResumeHelpText>,
                 parsePartAs<ProgrammeCommand, ProgrammeResume, parseProgrammeResumeArguments>,
                 runPartAs<ProgrammeCommand, ProgrammeResume, runProgrammeResume>},
};

std::span<const CommandEntry> programmeSubcommands() { return kProgrammeCommands; }

std::string programmeHelpText(const fs::path&) {
    return subcommandsHelp("programme COMMAND [ARGUMENTS]",
                           "The programme for the day: library pictures in turn and opening hours,\n"
                           "run unattended by 'display_ctl programme run'.\n"
                           "'display_ctl programme COMMAND --help' explains a command.\n\n" +
                               programmeFileHelp().substr(0, programmeFileHelp().size() - 1),
                           kProgrammeCommands);
}

std::variant<Command, HelpAsked, std::string> parseProgrammeArguments(std::span<const std::string> args) {
    return parseWithoutSubcommand("programme", args);
}

std::string toolHelpText(const fs::path& defaultStateDir);

// `help [COMMAND]`: extra arguments are ignored; "help" itself is no topic.
Parsed<HelpCommand> parseHelpArguments(std::span<const std::string> args) {
    auto reading = readOptions(args, {},
                               {.options = ReadingRules::Options::none, .doubleDashEndsOptions = false});
    const auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<HelpCommand>(std::move(reading));
    if (read->values.empty()) {
        return HelpCommand{};
    }
    const std::string& topic = read->values.front();
    const CommandEntry* entry = findCommand(topic);
    if (topic == "help" || entry == nullptr) {
        return "no command '" + topic + "'";
    }
    if (read->values.size() > 1 && findSubcommand(*entry, read->values[1]) != nullptr) {
        return HelpCommand{topic + " " + read->values[1]};
    }
    return HelpCommand{topic};
}

int runHelp(const HelpCommand& command, const fs::path&, const Environment& env) {
    env.out << helpText(command.topic, env.defaultStateDir);
    return kExitSuccess;
}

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
    CommandEntry{"picture", "picture COMMAND", "the picture library: add, text, list, show, play, remove",
                 pictureHelpText, parsePictureArguments, runSubcommand<pictureSubcommands>, pictureSubcommands},
    CommandEntry{"programme", "programme COMMAND", "the programme for the day: show, check, set, run, pause, resume",
                 programmeHelpText, parseProgrammeArguments, runSubcommand<programmeSubcommands>,
                 programmeSubcommands},
    CommandEntry{"serve", "serve", "the operator's console: a page and a JSON API over HTTP", serveHelpText,
                 parseAs<ServeCommand, parseServeArguments>, runAs<ServeCommand, runServe>},
    CommandEntry{"token", "token new", "a fresh console token, put in place of the old one", tokenHelpText,
                 parseAs<TokenCommand, parseTokenArguments>, runAs<TokenCommand, runToken>},
    CommandEntry{"help", "help [COMMAND]", "show this help, or a command's", toolHelpText,
                 parseAs<HelpCommand, parseHelpArguments>, runAs<HelpCommand, runHelp>},
};

std::string toolHelpText(const fs::path& defaultStateDir) {
    std::string commands;
    for (const CommandEntry& entry : kCommands) {
        std::string synopsis{entry.synopsis};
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

const CommandEntry* findCommand(std::string_view name) {
    const auto found = std::ranges::find(kCommands, name, &CommandEntry::name);
    return found == kCommands.end() ? nullptr : &*found;
}

const CommandEntry* findSubcommand(const CommandEntry& command, std::string_view name) {
    if (command.subcommands == nullptr) return nullptr;
    const std::span<const CommandEntry> subcommands = command.subcommands();
    const auto found = std::ranges::find(subcommands, name, &CommandEntry::name);
    return found == subcommands.end() ? nullptr : &*found;
}

std::string helpText(const std::string& topic, const fs::path& defaultStateDir) {
    const std::size_t space = topic.find(' ');
    const CommandEntry* entry = findCommand(std::string_view(topic).substr(0, space));
    if (entry == nullptr) return toolHelpText(defaultStateDir);
    if (space != std::string::npos) {
        if (const CommandEntry* part = findSubcommand(*entry, std::string_view(topic).substr(space + 1))) {
            return part->help(defaultStateDir);
        }
    }
    return entry->help(defaultStateDir);
}

}  // namespace display_ctl
