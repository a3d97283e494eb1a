/*
 * Gives meaning to the names and bytes found in the state directory. The work is done on names,
 * values, text or readings the caller already has; only userPatternEntryRefusal goes to the
 * directory itself. Mode text from modeTextOf feeds either modeInteger and parseModeText or
 * modeFirstByte, so one reading serves two interpretations. EntryEpisode alone keeps state between
 * calls, so a poller needs one object that outlives its polls.
 */
#include "state/state_entries.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace state {

std::optional<int> midiStreamNumber(std::string_view name) {
    if (!name.starts_with(kMidiStreamPrefix)) return std::nullopt;
    const std::string_view digits = name.substr(kMidiStreamPrefix.size());
    // from_chars takes a minus sign, so the first character must be a digit: "midi-1" is refused,
    // while "midi07" gives 7.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both tests are needed: a number too large for int sets the error, whereas "midi3x" parses as
    // 3 and merely stops before the end.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool isPortEntryName(std::string_view name) {
    if (name.empty() || name.starts_with('.')) return false;
    if (name == kModeFileName || name == kUserPatternFileName || name == kConsoleTokenFileName) return false;
    if (name == kPictureFileName || name == kPictureLibraryDirName) return false;
    if (name.ends_with(kSpeedSuffix)) return false;
    // The suffix alone does not disqualify a name: "midi2.name" is cut to "midi2" and refused
    // below, but "COM3.name" is cut to "COM3" and counts as a port name.
    if (name.ends_with(kMidiNameSuffix)) name.remove_suffix(kMidiNameSuffix.size());
    return !midiStreamNumber(name);
}

bool isPictureName(std::string_view name) {
    // Not '-' first: a name must never read as an option on a command line.
    if (name.empty() || name.size() > kMaxPictureNameLength || name.front() == '.' || name.front() == '-') return false;
    return std::ranges::all_of(name, [](char c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        return letter || digit || c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::string> pictureNameOfFile(std::string_view fileName) {
    if (!fileName.ends_with(kPictureSuffix)) return std::nullopt;
    // Cut before the check, so ".bmp" leaves an empty name and is refused, while "a.bmp.bmp" gives
    // "a.bmp".
    fileName.remove_suffix(kPictureSuffix.size());
    if (!isPictureName(fileName)) return std::nullopt;
    return std::string(fileName);
}

namespace {
constexpr std::string_view kBlanks = " \t\n\v\f\r";
}

std::optional<std::string> modeTextOf(const platform::EntryReading& reading) {
    switch (reading.state) {
        case platform::EntryState::ok:
        case platform::EntryState::tooBig:
            return reading.bytes;
        case platform::EntryState::notRegular:
            return std::string();
        case platform::EntryState::missing:
        case platform::EntryState::cannotOpen:
            break;
    }
    return std::nullopt;
}

std::string modeOpenFailureReason(const platform::EntryReading& reading, const std::filesystem::path& path) {
    if (!reading.reason.empty()) return reading.reason;
    return path.string() + ": no such file";
}

std::optional<int> modeInteger(std::string_view text) {
    const std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    // from_chars takes a minus sign but not a plus sign.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // With the plus gone, from_chars would read "+-1" as -1; two signs are no integer.
        if (text.starts_with('-')) return std::nullopt;
    }
    int mode = 0;
    // Parsing stops at the first character that is no digit, so "2abc" gives 2; the rest of the
    // text is not looked at.
    if (std::from_chars(text.data(), text.data() + text.size(), mode).ec != std::errc{}) return std::nullopt;
    return mode;
}

int parseModeText(std::string_view text) { return modeInteger(text).value_or(-1); }

// The cast keeps byte 0xFF at 255; as a signed char it would become -1 and could pass for EOF.
int modeFirstByte(std::string_view text) { return text.empty() ? EOF : static_cast<unsigned char>(text.front()); }

UserPatternValues readUserPattern(std::istream& text) {
    UserPatternValues values{};
    int last = 0;
    for (int& value : values) {
        int read = 0;
        // A failed extraction can overwrite its target, hence the separate variable. The stream
        // then stays failed, so the remaining values repeat too: "5 7 x 9" gives 5 and then
        // fifteen 7s.
        if (text >> read) last = read;
        value = last;
    }
    return values;
}

UserPatternValues readUserPatternText(std::string_view text) {
    std::istringstream stream{std::string(text)};
    return readUserPattern(stream);
}

std::string formatUserPattern(const UserPatternValues& values) {
    std::string text;
    // Taking values in pairs stays in range because their number, 16, is even.
    for (std::size_t row = 0; row < values.size(); row += 2) {
        text += std::to_string(values[row]) + " " + std::to_string(values[row + 1]) + "\n";
    }
    return text;
}

std::optional<std::string> userPatternEntryRefusal(const std::filesystem::path& dir) {
    const platform::EntryReading entry = platform::examineEntry(userPatternPath(dir), kUserPatternRule.followLinks);
    if (entry.state == platform::EntryState::ok || entry.state == platform::EntryState::missing) return std::nullopt;
    std::string refusal = entry.reason + "; no pattern can be placed until it is removed";
    if (entry.type != platform::EntryType::directory) refusal += " (the image player removes it at its next row)";
    return refusal;
}

std::optional<std::string> EntryEpisode::lineFor(const platform::EntryReading& reading) {
    const bool bad = reading.state == platform::EntryState::notRegular ||
                     reading.state == platform::EntryState::cannotOpen || reading.state == platform::EntryState::tooBig;
    if (!bad) {
        bad_ = false;
        reason_.clear();
        return std::nullopt;
    }
    // bad_ is tested as well as the reason, so a first bad reading with an empty reason still
    // starts an episode. FIFO, FIFO, missing, FIFO yields a line at the first and fourth poll.
    if (bad_ && reason_ == reading.reason) return std::nullopt;
    bad_ = true;
    reason_ = reading.reason;
    return reading.reason;
}

}  // namespace state
