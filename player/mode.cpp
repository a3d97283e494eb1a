#include "player/mode.h"

#include <cstdio>
#include <thread>

#include "platform/entry_reading.h"
#include "platform/state_dir.h"

int getMode() {
    // The player has one thread and one mode file: the episode lasts the process.
    static state::EntryEpisode episode;
    const platform::EntryReading reading = platform::readEntry(state::modePath(platform::stateDirectory()), state::kModeRule);
    if (const auto line = episode.lineFor(reading)) std::fprintf(stderr, "%s\n", line->c_str());
    const std::optional<std::string> text = state::modeTextOf(reading);
    if (!text) {
        std::printf("Error opening mode.txt\n");
        return -1;
    }
    return parseModeText(*text);
}

void pauseBetweenModePolls() { std::this_thread::sleep_for(kModePollPause); }

void waitForModeZero(const ModeReader& readMode, const PollPause& pause) {
    while (readMode() != 0) pause();
}

void waitForModeZeroWithProgress(const ModeReader& readMode, const PollPause& pause) {
    constexpr int kPollsPerMessage = 500;
    // Kept modulo 500 so that a wait of any length never overflows it.
    int counter = kPollsPerMessage - 1;
    while (readMode() != 0) {
        counter = (counter + 1) % kPollsPerMessage;
        if (counter == 0) std::printf("Waiting for Mode 0, current mode: %d\n", readMode());
        pause();
    }
}
