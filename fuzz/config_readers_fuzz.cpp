// Feeds arbitrary text to the three readers of the image player's small text
// files: the on-time configuration, the user pattern and the mode file. None
// may crash, hang or read outside its input; each must give its documented
// shape of result whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "state/state_entries.h"
#include "player/bitmap.h"
#include "player/mode.h"
#include "player/user_pattern.h"

namespace {

void checkConfigReading(const std::string& text, int count) {
    std::istringstream stream(text);
    const player::ConfigReading reading = player::readConfigText(stream, count);
    if (reading.onTimes.size() != static_cast<std::size_t>(count)) std::abort();
    if (reading.fault == common::PlayerFault::none && stream.fail()) std::abort();
    // One "Blah " line per read, at most count of them.
    std::size_t lines = 0;
    for (const char c : reading.echo) lines += c == '\n' ? 1 : 0;
    if (lines == 0 || lines > static_cast<std::size_t>(count)) std::abort();
    if (reading.fault != common::PlayerFault::configWidthMismatch && lines != static_cast<std::size_t>(count)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    checkConfigReading(text, 24);
    checkConfigReading(text, 1);

    std::istringstream pattern(text);
    const state::UserPatternValues values = player::readUserPattern(pattern);
    // The text display_ctl writes for a pattern reads back as that pattern.
    if (state::readUserPatternText(state::formatUserPattern(values)) != values) std::abort();

    // Both readings of the mode file: the player's integer, the bridge's first byte.
    const int mode = player::parseModeText(text);
    if (state::modeInteger(text).value_or(-1) != mode) std::abort();
    const int first = state::modeFirstByte(text);
    if (text.empty() ? first != EOF : first != static_cast<unsigned char>(text.front())) std::abort();
    return 0;
}
