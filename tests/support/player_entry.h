// The image player's status entry as if it ran in this very process: sending,
// this process's pid and start time, renewed now. Tests forge it to put the
// console or the programme runner in front of a player that runs; they set
// what it plays and renew it themselves.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/status_entry.h"
#include "state/program_status.h"

namespace test_support {

inline state::ProgramStatus playerEntryOfThisProcess() {
    const platform::ProcessIdentity self = platform::currentProcess();
    state::ProgramStatus entry;
    entry.kind = state::ProgramKind::player;
    entry.state = state::ProgramState::sending;
    entry.pid = self.pid;
    entry.processStart = self.startTime;
    entry.startedAtMs = entry.renewedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
    return entry;
}

}  // namespace test_support
