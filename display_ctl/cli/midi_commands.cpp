#include "display_ctl/cli/midi_commands.h"

#include <ostream>
#include <string_view>
#include <system_error>

#include "display_ctl/store/environment.h"
#include "display_ctl/store/midi_note.h"
#include "display_ctl/store/numbers.h"
#include "display_ctl/inspect/port_listing.h"
#include "display_ctl/store/state_files.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr int kMidiDataMax = 127;
constexpr int kMidiChannelMax = 15;
constexpr int kPortMax = 2147483647;
constexpr std::size_t kMidiNameMax = 255;  // with its line end, within the 256 bytes the bridge reads

std::string trimmedName(const std::string& text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int fail(const Environment& env, std::string_view command, const std::string& problem) {
    env.err << "display_ctl " << command << ": " << problem << "\n";
    return kExitFailure;
}

}  // namespace

Parsed<NoteCommand> parseNoteArguments(std::span<const std::string> args) {
    NoteCommand command;
    std::optional<int> portOption;
    bool off = false;
    bool fifo = false;
    const OptionSpec options[] = {
        {"--off", {}, [&](const std::string&) -> OptionProblem {
             off = true;
             return std::nullopt;
         }},
        {"--fifo", {}, [&](const std::string&) -> OptionProblem {
             fifo = true;
             return std::nullopt;
         }},
        {"--port", "--port needs a port number", [&](const std::string& value) -> OptionProblem {
             std::string problem;
             portOption = parseIntegerIn(value, 0, kPortMax, problem);
             if (!portOption) return "--port '" + value + "' " + problem;
             return std::nullopt;
         }},
        {"--channel", "--channel needs a channel 0-15", [&](const std::string& value) -> OptionProblem {
             std::string problem;
             const auto channel = parseIntegerIn(value, 0, kMidiChannelMax, problem);
             if (!channel) return "--channel '" + value + "' " + problem;
             command.channel = *channel;
             return std::nullopt;
         }},
    };
    auto reading = readOptions(args, options);
    const auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<NoteCommand>(std::move(reading));
    const std::vector<std::string>& values = read->values;
    command.port = portOption.value_or(0);
    if (fifo) {
        if (off || values.size() > 1) {
            return std::string("--fifo takes only a port number");
        }
        if (values.size() == 1) {
            std::string problem;
            const auto port = parseIntegerIn(values.front(), 0, kPortMax, problem);
            if (!port) {
                return "port '" + values.front() + "' " + problem;
            }
            if (portOption && *portOption != *port) {
                return std::string("two different port numbers given");
            }
            command.port = *port;
        }
        command.kind = NoteKind::fifoOnly;
        return command;
    }
    command.kind = off ? NoteKind::off : NoteKind::on;
    const bool countFits = off ? (values.size() == 1 || values.size() == 2) : values.size() == 2;
    if (!countFits) {
        return std::string(off ? "--off needs NOTE and optionally VELOCITY" : "needs NOTE and VELOCITY");
    }
    std::string problem;
    const auto note = parseIntegerIn(values[0], 0, kMidiDataMax, problem);
    if (!note) {
        return "NOTE '" + values[0] + "' " + problem;
    }
    command.note = *note;
    if (values.size() == 2) {
        const auto velocity = parseIntegerIn(values[1], 0, kMidiDataMax, problem);
        if (!velocity) {
            return "VELOCITY '" + values[1] + "' " + problem;
        }
        command.velocity = *velocity;
    }
    return command;
}

std::string noteHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] note [--port N] [--channel C] NOTE VELOCITY
       display_ctl [--dir DIR] note [--port N] [--channel C] --off NOTE [VELOCITY]
       display_ctl [--dir DIR] note --fifo [N]

Plays a MIDI bridge without a keyboard: writes a Note On (0x90), or with --off
a Note Off (0x80), to the raw MIDI stream midi<N> in the state directory, which
midi_bridge --in N reads when it exists. NOTE and VELOCITY are 0-127. Notes 36
to 59 light columns 0 to 23 (the map repeats every 24 notes); the velocity
becomes the column's on-time, and velocity 0 darkens the column.
  --port N     the stream midi<N> (default 0)
  --channel C  the MIDI channel, 0-15 (default 0)
  --off        send Note Off (velocity default 0)
  --fifo       only create the FIFO midi<N>; do this before starting the bridge
The stream is created as a FIFO when missing. Sending fails (status 1) when no
MIDI bridge is reading it.
)HELP";
}

int runNote(const NoteCommand& command, const fs::path& stateDir, const Environment& env) {
    const fs::path path = midiStreamPath(stateDir, command.port);
    const std::string streamName = "midi" + std::to_string(command.port);
    const FifoResult fifo = ensureFifo(path);
    if (fifo.outcome == FifoOutcome::failed) {
        return fail(env, "note", fifo.error);
    }
    if (command.kind == NoteKind::fifoOnly) {
        env.out << (fifo.outcome == FifoOutcome::created ? "created FIFO " : "FIFO already there: ")
                << path.string() << "\n";
        return kExitSuccess;
    }
    const MidiMessage message = command.kind == NoteKind::on
                                    ? noteOnMessage(command.channel, command.note, command.velocity)
                                    : noteOffMessage(command.channel, command.note, command.velocity);
    const SendResult sent = sendToStream(path, message);
    switch (sent.outcome) {
    case SendOutcome::sent:
        env.out << "sent " << formatMessage(message) << " to " << path.string() << "\n";
        return kExitSuccess;
    case SendOutcome::noReader:
        return fail(env, "note",
                    "no MIDI bridge is reading " + streamName +
                        (fifo.outcome == FifoOutcome::created
                             ? " (the FIFO was just created: start midi_bridge --in " + std::to_string(command.port) +
                                   " now that it exists)"
                             : ""));
    case SendOutcome::failed:
        break;
    }
    return fail(env, "note", sent.error);
}

Parsed<MidiNameCommand> parseMidiNameArguments(std::span<const std::string> args) {
    bool clear = false;
    const OptionSpec options[] = {
        {"--clear", {}, [&](const std::string&) -> OptionProblem {
             clear = true;
             return std::nullopt;
         }},
    };
    auto reading = readOptions(args, options);
    const auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<MidiNameCommand>(std::move(reading));
    const std::vector<std::string>& values = read->values;
    const std::size_t wanted = clear ? 1 : 2;
    if (values.size() != wanted) {
        return std::string(clear ? "--clear takes only the input number N"
                                 : "needs N and NAME (quote a NAME with spaces)");
    }
    std::string problem;
    const auto port = parseIntegerIn(values[0], 0, kPortMax, problem);
    if (!port) {
        return "N '" + values[0] + "' " + problem;
    }
    if (clear) {
        return MidiNameCommand{*port, std::nullopt};
    }
    const std::string name = trimmedName(values[1]);
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos || name.size() > kMidiNameMax) {
        return "NAME must be one line of 1 to " + std::to_string(kMidiNameMax) + " characters";
    }
    return MidiNameCommand{*port, name};
}

std::string midiNameHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] midi N NAME
       display_ctl [--dir DIR] midi N --clear

Chooses the ALSA sequencer input that midi_bridge --in N opens by its name
instead of its number, which shifts when another MIDI device is plugged in:
writes NAME to midi<N>.name in the state directory in one atomic step, and
shows which input it matches now. A port's name is its client and port name
as 'display_ctl ports' shows it, without the client:port address. An exact
match, ignoring case, wins; otherwise the first input whose name contains NAME,
ignoring case. A stream entry midi<N> wins over midi<N>.name. When the input
leaves the sequencer, the bridge finds it again by its name when it is back.
  --clear   remove midi<N>.name: --in N opens sequencer input N again
)HELP";
}

int runMidiName(const MidiNameCommand& command, const fs::path& stateDir, const Environment& env) {
    const std::string entryName = "midi" + std::to_string(command.port) + ".name";
    const fs::path path = stateDir / entryName;
    if (!command.name) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (!fs::exists(status)) {
            env.out << "no " << path.string() << " to remove\n";
            return kExitSuccess;
        }
        if (fs::is_directory(status) || !fs::remove(path, error)) {
            return fail(env, "midi", "cannot remove " + path.string() +
                                         (error ? ": " + error.message() : std::string(": it is a directory")));
        }
        env.out << "removed " << path.string() << "\n";
        return kExitSuccess;
    }
    const Status written = writeFileAtomically(stateDir, entryName, *command.name + "\n");
    if (!written.ok()) {
        return fail(env, "midi", written.error);
    }
    env.out << "wrote " << path.string() << ": midi_bridge --in " << command.port
            << " opens the sequencer input named \"" << *command.name << "\"\n";
    // What it stands for now, as `ports` shows it.
    for (const std::string& line : listMidiPorts(stateDir, systemInputs(env))) {
        if (line.starts_with(std::to_string(command.port) + ": ")) {
            env.out << "  " << line << "\n";
        }
    }
    return kExitSuccess;
}

}  // namespace display_ctl
