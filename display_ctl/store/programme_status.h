// The runner's status entry, programme.status in the runtime directory, under
// the contract of the programs' entries (state/program_status.h): the same
// first line, one "key=value" line per field, at most 4 KiB, renewed every
// 100 to 250 ms while the runner runs, marked ended when it ends cleanly,
// unknown keys skipped. display_ctl's show, status, monitor and the console
// read it; the runner writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "display_ctl/store/programme.h"
#include "state/program_status.h"

namespace display_ctl {

inline constexpr std::string_view kProgrammeStatusFileName = "programme.status";

struct ProgrammeStatus {
    std::int64_t pid = 0;
    std::uint64_t processStart = 0;
    std::int64_t startedAtMs = 0;
    std::int64_t renewedAtMs = 0;
    bool ended = false;
    bool open = false;
    bool paused = false;
    bool modeOverridden = false;     // someone else wrote the mode
    bool pictureOverridden = false;  // someone else played a picture
    std::string picture;             // the step's library picture; empty: none
    std::int64_t step = -1;          // the step playing, 0 for the first; -1: none
    std::int64_t steps = 0;
    std::int64_t passesLeft = -1;    // a step by passes; -1 otherwise
    std::int64_t secondsLeft = -1;   // a step by time; -1 otherwise
    // Local times, ISO 8601 with the offset; empty: none.
    std::string nextChange;
    std::string nextOpening;
    std::string nextClosing;
    std::string modeOverriddenUntil;
    std::string pictureOverriddenUntil;  // empty for a step by passes: until its passes are done
    bool waitingForPicture = false;      // every picture of the programme is missing

    friend bool operator==(const ProgrammeStatus&, const ProgrammeStatus&) = default;
};

std::string formatProgrammeStatus(const ProgrammeStatus& status);
// nullopt: not the runner's entry.
std::optional<ProgrammeStatus> parseProgrammeStatus(std::string_view text);

// The schedule's fields of the entry (all but the identity and the times) as
// the schedule stands at `wallSeconds`, with the overrides the runner saw.
void describeProgramme(const ProgrammeRun& run, const LocalCalendar& calendar, std::int64_t wallSeconds,
                       ProgrammeStatus& status);

// Whether the runner runs, by the entries' rule.
state::Liveness programmeLiveness(const std::optional<ProgrammeStatus>& status, std::int64_t nowMs,
                                  const state::ProcessSeen& process);

}  // namespace display_ctl
