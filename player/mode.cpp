#include "player/mode.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/state_dir.h"

int parseModeText(std::istream& text) {
    int mode = 0;
    if (!(text >> mode)) return -1;
    return mode;
}

int getMode() {
    std::ifstream file(platform::modeFilePath());
    if (!file.is_open()) {
        std::printf("Error opening mode.txt\n");
        return -1;
    }
    return parseModeText(file);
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
