#include "player/user_pattern.h"

#include <cstdio>
#include <filesystem>

#include "common/program_activity.h"
#include "platform/entry_reading.h"
#include "platform/state_dir.h"
#include "player/mode.h"
#include "platform/console_output.h"

namespace player {

namespace {

// Reads and deletes the pending file; false when there is none. The removal
// takes only the entry that was read: a pattern placed meanwhile stays for
// the next row. A file that stays is simply shown again next time; so is one
// the player may not read (it stays until it can be read).
bool takeUserPattern(PatternValues& values) {
    // The player has one thread and one user pattern entry: the episode lasts the process.
    static state::EntryEpisode episode;
    const std::filesystem::path path = state::userPatternPath(platform::stateDirectory());
    const platform::EntryReading reading = platform::readEntry(path, state::kUserPatternRule);
    if (const auto line = episode.lineFor(reading)) {
        // A file the player may not read is an operator's pattern all the same:
        // it stays, and is shown once its permissions let the player read it.
        const char* kept = reading.state == platform::EntryState::cannotOpen
                               ? "; left in place, shown once the image player can read it"
                               : "";
        platform::printDiagnostic("%s%s\n", line->c_str(), kept);
    }
    switch (reading.state) {
        case platform::EntryState::missing:
            return false;
        case platform::EntryState::ok:
        case platform::EntryState::tooBig:
            values = state::readUserPatternText(reading.bytes);
            platform::removeExaminedEntry(path, reading);
            return true;
        case platform::EntryState::notRegular:
            // A link (dangling or a loop included: links are not followed),
            // FIFO or device is no pattern; a directory stays.
            platform::removeExaminedEntry(path, reading);
            return false;
        case platform::EntryState::cannotOpen:
            return false;
    }
    return false;
}

}  // namespace

void processUserPattern(std::span<const std::uint16_t> onTimes, const std::string& port) {
    platform::writeOutput("Processing user image\n");
    PatternValues values{};
    if (!takeUserPattern(values)) return;
    for (const int value : values) platform::printOutput("Got int: %d\n", value);
    // The console draws the framed rows as the device receives them.
    common::programActivity().patternBegins(values);
    sendFramedPattern(buildFramedPattern(values, onTimes, ClosingBlock::solid), port, [] { waitForModeZero(); },
                      [](int row) { common::programActivity().patternRowDelivered(row); });
    common::programActivity().patternEnds();
}

}  // namespace player
