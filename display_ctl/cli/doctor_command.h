// `display_ctl doctor`: the checks of doctor.h, printed with their fixes.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "display_ctl/cli/option_reader.h"

namespace display_ctl {

struct Environment;

struct DoctorCommand {};

Parsed<DoctorCommand> parseDoctorArguments(std::span<const std::string> args);
std::string doctorHelpText();

// Prints the findings; status 0 when there is no problem, else 1.
int runDoctor(const DoctorCommand& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
