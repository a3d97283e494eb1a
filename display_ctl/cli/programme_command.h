// `display_ctl programme ...`: the programme for the day (programme.txt in the
// state directory), checked, put in place, shown, run, paused and resumed.
// Each subcommand is a row of the command table (commands.cpp) under the
// `programme` row.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

struct ProgrammeShow {
    bool json = false;
};
struct ProgrammeCheck {
    std::optional<std::string> file;  // nullopt: programme.txt of the state directory
};
struct ProgrammeSet {
    std::string file;
};
struct ProgrammeRunCommand {};
struct ProgrammePause {};
struct ProgrammeResume {};

struct ProgrammeCommand {
    std::variant<ProgrammeShow, ProgrammeCheck, ProgrammeSet, ProgrammeRunCommand, ProgrammePause, ProgrammeResume>
        action;
};

Parsed<ProgrammeShow> parseProgrammeShowArguments(std::span<const std::string> args);
Parsed<ProgrammeCheck> parseProgrammeCheckArguments(std::span<const std::string> args);
Parsed<ProgrammeSet> parseProgrammeSetArguments(std::span<const std::string> args);
Parsed<ProgrammeRunCommand> parseProgrammeRunArguments(std::span<const std::string> args);
Parsed<ProgrammePause> parseProgrammePauseArguments(std::span<const std::string> args);
Parsed<ProgrammeResume> parseProgrammeResumeArguments(std::span<const std::string> args);

std::string programmeShowHelpText();
std::string programmeCheckHelpText();
std::string programmeSetHelpText();
std::string programmeRunHelpText();
std::string programmePauseHelpText();
std::string programmeResumeHelpText();

int runProgrammeShow(const ProgrammeShow& command, const std::filesystem::path& stateDir, const Environment& env);
int runProgrammeCheck(const ProgrammeCheck& command, const std::filesystem::path& stateDir, const Environment& env);
int runProgrammeSet(const ProgrammeSet& command, const std::filesystem::path& stateDir, const Environment& env);
int runProgrammeRun(const ProgrammeRunCommand& command, const std::filesystem::path& stateDir, const Environment& env);
int runProgrammePause(const ProgrammePause& command, const std::filesystem::path& stateDir, const Environment& env);
int runProgrammeResume(const ProgrammeResume& command, const std::filesystem::path& stateDir, const Environment& env);

// The programme's file syntax, for `programme --help` and the man page's example.
std::string programmeFileHelp();

}  // namespace display_ctl
