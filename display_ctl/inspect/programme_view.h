// The programme as `programme show`, `status` and the console see it: the
// runner's status entry while it runs; otherwise what the schedule says now
// from programme.txt, programme.state and the clock, as the runner would
// start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_ctl/store/programme.h"
#include "display_ctl/store/programme_status.h"

namespace display_ctl {

struct ProgrammeView {
    bool present = false;                 // programme.txt can be read
    std::vector<ProgrammeFault> faults;   // it does not read soundly
    Programme programme;
    state::Liveness liveness = state::Liveness::absent;
    ProgrammeStatus now;                  // the runner's entry, or worked out here
    [[nodiscard]] bool running() const { return liveness == state::Liveness::running; }
};

ProgrammeView readProgrammeView(const std::filesystem::path& stateDir, const std::filesystem::path& runtimeDir,
                                std::int64_t wallSeconds, const LocalCalendar& calendar);

// `programme show --json` and the console: {"open", "paused", "overridden",
// "picture", "nextChange", "running", "step", "steps": [...], ...}.
nlohmann::json programmeJson(const ProgrammeView& view);
// `status --json`'s programs.programme.
nlohmann::json programmeProgramJson(const ProgrammeView& view);
// `programme show`: a few lines for a person.
std::string programmeShowText(const ProgrammeView& view, const std::filesystem::path& file);
// One line for `status` and `monitor`: "programme: open, hello, 35 s left ..."
std::string programmeLine(const ProgrammeView& view);

}  // namespace display_ctl
