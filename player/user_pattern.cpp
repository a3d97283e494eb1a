#include "player/user_pattern.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/state_dir.h"
#include "player/bitmap.h"
#include "player/mode.h"
#include "platform/console_output.h"

PatternValues readUserPattern(std::istream& text) {
    PatternValues values{};
    int last = 0;
    for (int& value : values) {
        int read = 0;
        if (text >> read) last = read;
        value = last;
    }
    return values;
}

namespace {

// Reads and deletes the pending file; false when there is none.
bool takeUserPattern(PatternValues& values) {
    const std::filesystem::path path = platform::userPatternFilePath();
    std::ifstream file(path);
    if (!file.is_open()) return false;
    values = readUserPattern(file);
    file.close();
    std::error_code ignored;  // a file that stays is simply shown again next time
    std::filesystem::remove(path, ignored);
    return true;
}

}  // namespace

void processUserImage(BmpParser& parser, const std::string& port) {
    platform::writeOutput("Processing user image\n");
    PatternValues values{};
    if (!takeUserPattern(values)) return;
    for (const int value : values) platform::printOutput("Got int: %d\n", value);
    sendFramedPattern(buildFramedPattern(values, parser.getOnTimes(), ClosingBlock::solid), port,
                      [] { waitForModeZero(); });
}
