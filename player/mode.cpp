#include "player/mode.h"

#include <charconv>
#include <cstdio>
#include <thread>

#include "platform/console_output.h"
#include "platform/small_file.h"
#include "platform/state_dir.h"

int parseModeText(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos) return -1;
    text.remove_prefix(start);
    // from_chars takes a minus sign but not a plus sign.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return -1;
    }
    int mode = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), mode).ec != std::errc{}) return -1;
    return mode;
}

int getMode() {
    const std::optional<platform::FileStart> file = platform::readFileStart(platform::modeFilePath());
    // One line on standard error when the file first goes missing, so that a
    // service whose standard output goes nowhere still shows it.
    static bool missing = false;
    if (!file) {
        platform::writeOutput("Error opening mode.txt\n");
        if (!missing) std::fprintf(stderr, "Error opening mode.txt: %s\n", platform::modeFilePath().string().c_str());
        missing = true;
        return -1;
    }
    missing = false;
    return parseModeText(file->text());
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
        if (counter == 0) platform::printOutput("Waiting for Mode 0, current mode: %d\n", readMode());
        pause();
    }
}
