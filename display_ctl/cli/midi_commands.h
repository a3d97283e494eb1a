// `display_ctl note` and `display_ctl midi`: a MIDI bridge played without a
// keyboard (a note into the stream midi<N>), and its sequencer input chosen by
// name (midi<N>.name).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

enum class NoteKind { on, off, fifoOnly };
struct NoteCommand {
    NoteKind kind = NoteKind::on;
    int port = 0;
    int channel = 0;
    int note = 0;
    int velocity = 0;
};

// midi N NAME: sequencer input NAME for midi_bridge --in N; midi N --clear.
struct MidiNameCommand {
    int port = 0;
    std::optional<std::string> name;  // nullopt: --clear
};

Parsed<NoteCommand> parseNoteArguments(std::span<const std::string> args);
std::string noteHelpText();
int runNote(const NoteCommand& command, const std::filesystem::path& stateDir, const Environment& env);

Parsed<MidiNameCommand> parseMidiNameArguments(std::span<const std::string> args);
std::string midiNameHelpText();
int runMidiName(const MidiNameCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
