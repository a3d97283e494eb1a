#include "player/mode.h"

#include <cstdio>
#include <thread>

#include "common/program_activity.h"
#include "state/state_entries.h"
#include "platform/console_output.h"
#include "platform/entry_reading.h"
#include "platform/state_dir.h"

namespace player {

int getMode() {
    // The player has one thread and one mode file: the episodes last the process.
    static state::EntryEpisode badEntry;
    static bool unreadable = false;
    static platform::RereadEntry modeFile;
    const std::filesystem::path path = state::modePath(platform::stateDirectory());
    const platform::EntryReading reading = modeFile.read(path, state::kModeRule);
    const std::optional<std::string> text = state::modeTextOf(reading);
    if (!text) {
        platform::writeOutput("Error opening mode.txt\n");
        // One line on standard error when the episode starts, with its reason, so
        // that a service whose standard output goes nowhere still shows it.
        if (!unreadable) {
            platform::printDiagnostic("Error opening mode.txt: %s\n", state::modeOpenFailureReason(reading, path).c_str());
        }
        unreadable = true;
        return -1;
    }
    unreadable = false;
    if (const auto line = badEntry.lineFor(reading)) platform::writeDiagnostic(*line + "\n");
    return parseModeText(*text);
}

void pauseBetweenModePolls() {
    platform::flushHeldOutput();
    std::this_thread::sleep_for(kModePollPause);
}

void waitForModeZero(const ModeReader& readMode, const PollPause& pause) {
    while (readMode() != 0) {
        common::programActivity().waitingForMode();
        pause();
    }
}

void waitForModeZeroWithProgress(const ModeReader& readMode, const PollPause& pause) {
    constexpr int kPollsPerMessage = 500;
    // Kept modulo 500 so that a wait of any length never overflows it.
    int counter = kPollsPerMessage - 1;
    while (readMode() != 0) {
        common::programActivity().waitingForMode();
        counter = (counter + 1) % kPollsPerMessage;
        if (counter == 0) platform::printOutput("Waiting for Mode 0, current mode: %d\n", readMode());
        pause();
    }
}

}  // namespace player
