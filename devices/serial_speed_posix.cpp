/*
 * Turns the text of a port's speed file into a termios constant, and such constants back into baud
 * rates, by searching one fixed table in either direction. configuredSpeed has three outcomes that
 * its caller must tell apart: a missing file gives an empty result, a usable one gives a speed,
 * and an unusable one gives no speed but an error text. No state is kept here between calls.
 */
#include "devices/serial_speed_posix.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "platform/entry_reading.h"
#include "platform/state_dir.h"
#include "state/state_entries.h"

namespace devices {
namespace {

// One row pairs the rate as people write it with the constant termios takes. POSIX does not tie a
// constant's value to its rate, so neither can be computed from the other.
struct SpeedEntry {
    unsigned long baud;
    speed_t constant;
};
constexpr std::array kSpeeds{
    SpeedEntry{50, B50},         SpeedEntry{75, B75},         SpeedEntry{110, B110},
    SpeedEntry{134, B134},       SpeedEntry{150, B150},       SpeedEntry{200, B200},
    SpeedEntry{300, B300},       SpeedEntry{600, B600},       SpeedEntry{1200, B1200},
    SpeedEntry{1800, B1800},     SpeedEntry{2400, B2400},     SpeedEntry{4800, B4800},
    SpeedEntry{9600, B9600},     SpeedEntry{19200, B19200},   SpeedEntry{38400, B38400},
    SpeedEntry{57600, B57600},   SpeedEntry{115200, B115200}, SpeedEntry{230400, B230400},
#if defined(B460800)
    SpeedEntry{460800, B460800},
#endif
#if defined(B500000)
    SpeedEntry{500000, B500000},   SpeedEntry{576000, B576000},   SpeedEntry{921600, B921600},
    SpeedEntry{1000000, B1000000}, SpeedEntry{1152000, B1152000}, SpeedEntry{1500000, B1500000},
    SpeedEntry{2000000, B2000000}, SpeedEntry{2500000, B2500000}, SpeedEntry{3000000, B3000000},
    SpeedEntry{3500000, B3500000}, SpeedEntry{4000000, B4000000},
#endif
};

}  // namespace

std::optional<speed_t> speedConstant(unsigned long baud) {
    const auto* found = std::find_if(kSpeeds.begin(), kSpeeds.end(),
                                     [baud](const SpeedEntry& entry) { return entry.baud == baud; });
    if (found == kSpeeds.end()) return std::nullopt;
    return found->constant;
}

unsigned long baudOf(speed_t constant) {
    const auto* found = std::find_if(kSpeeds.begin(), kSpeeds.end(),
                                     [constant](const SpeedEntry& entry) { return entry.constant == constant; });
    // The table has no B0 row, so 0 is never the rate of a known constant.
    return found == kSpeeds.end() ? 0 : found->baud;
}

// Only bare names have a speed file (the caller asks only for those): a path
// is not an entry of the state directory. An entry that is not a regular
// file, or cannot be opened, is unusable as an unsupported speed is: the open
// fails and is retried.
SpeedSetting configuredSpeed(std::string_view name) {
    const std::filesystem::path file = state::speedPath(platform::stateDirectory(), name);
    const platform::EntryReading reading = platform::readEntry(file, state::kSpeedRule);
    if (reading.state == platform::EntryState::missing) return {};
    if (reading.state == platform::EntryState::notRegular || reading.state == platform::EntryState::cannotOpen) {
        return {std::nullopt, reading.reason};
    }
    const std::string_view value = state::trimBlanks(reading.bytes);
    unsigned long baud = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), baud);
    std::optional<speed_t> constant;
    // The whole value must be one number. "115200 8N1" stops early at the blank, "fast" converts
    // nothing and 12345 is not in the table; in these cases constant stays empty and the error
    // below quotes the value.
    if (error == std::errc{} && end == value.data() + value.size()) constant = speedConstant(baud);
    if (!constant) {
        return {std::nullopt, "unsupported line speed \"" + std::string(value) + "\" in " + file.string()};
    }
    return {constant, {}};
}

}  // namespace devices
