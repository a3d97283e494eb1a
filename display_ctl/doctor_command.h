// `display_ctl doctor`: the checks of doctor.h, printed with their fixes.
#pragma once

#include <filesystem>
#include <string>

namespace display_ctl {

struct Environment;

struct DoctorCommand {};

std::string doctorHelpText();

// Prints the findings; status 0 when there is no problem, else 1.
int runDoctor(const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
