// The state directory's contract, in one place for bitmap_player, midi_bridge
// and display_ctl: the names of its entries, how each is read (bound, links)
// and what its content means.
//
// The directory is writable by the operators' group, so no entry is trusted:
// every one is read with platform::readEntry by the rule below, and an entry
// that is not what it should be is treated as the table of docs/security.md
// says. The names, rules and paths are header-only so that the platform layer
// (the serial port's speed entry, the MIDI streams) uses the same ones.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/entry_reading.h"

namespace state {

inline constexpr std::string_view kModeFileName = "mode.txt";
inline constexpr std::string_view kUserPatternFileName = "user.txt";
inline constexpr std::string_view kSpeedSuffix = ".speed";
inline constexpr std::string_view kMidiStreamPrefix = "midi";
inline constexpr std::string_view kMidiNameSuffix = ".name";
inline constexpr std::string_view kConsoleTokenFileName = "console.token";
// The picture that plays, and the library of pictures (<dir>/pictures/NAME.bmp).
inline constexpr std::string_view kPictureFileName = "picture.bmp";
inline constexpr std::string_view kPictureLibraryDirName = "pictures";
inline constexpr std::string_view kPictureSuffix = ".bmp";
inline constexpr std::size_t kMaxPictureNameLength = 64;

inline constexpr std::size_t kKiB = 1024;
inline constexpr platform::EntryRule kModeRule{256, true};
inline constexpr platform::EntryRule kUserPatternRule{64 * kKiB, false};
inline constexpr platform::EntryRule kSpeedRule{32, true};
inline constexpr platform::EntryRule kMidiNameRule{256, true};
inline constexpr platform::EntryRule kConsoleTokenRule{256, false};
// picture.bmp and the library's pictures, as display_ctl and the console read
// them: a link is not followed (not a regular file: refused with a reason).
inline constexpr platform::EntryRule kPictureRule{64 * kKiB * kKiB, false};
// Files named on the command line rather than entries, read the same way.
inline constexpr platform::EntryRule kConfigurationRule{64 * kKiB, true};
// A bitmap: its links are followed; the bound is the most pixel rows its
// headers may declare (only the headers and those rows are read).
inline constexpr platform::EntryRule kBitmapRule{64 * kKiB * kKiB, true};
// display_ctl pattern --from FILE.
inline constexpr platform::EntryRule kPatternSourceRule{64 * kKiB, true};

inline std::filesystem::path modePath(const std::filesystem::path& dir) { return dir / kModeFileName; }
inline std::filesystem::path userPatternPath(const std::filesystem::path& dir) { return dir / kUserPatternFileName; }
// <dir>/<name>: the port entry (COM3 -> /dev/ttyUSB0).
inline std::filesystem::path portEntryPath(const std::filesystem::path& dir, std::string_view name) {
    return dir / std::string(name);
}
inline std::filesystem::path speedPath(const std::filesystem::path& dir, std::string_view portName) {
    return dir / (std::string(portName) + std::string(kSpeedSuffix));
}
inline std::filesystem::path midiStreamPath(const std::filesystem::path& dir, int port) {
    return dir / (std::string(kMidiStreamPrefix) + std::to_string(port));
}
inline std::filesystem::path midiNamePath(const std::filesystem::path& dir, int port) {
    return dir / (std::string(kMidiStreamPrefix) + std::to_string(port) + std::string(kMidiNameSuffix));
}
inline std::filesystem::path consoleTokenPath(const std::filesystem::path& dir) { return dir / kConsoleTokenFileName; }
inline std::filesystem::path picturePath(const std::filesystem::path& dir) { return dir / kPictureFileName; }
inline std::filesystem::path pictureLibraryPath(const std::filesystem::path& dir) {
    return dir / kPictureLibraryDirName;
}
// <dir>/pictures/NAME.bmp; NAME is one isPictureName() accepts.
inline std::filesystem::path libraryPicturePath(const std::filesystem::path& dir, std::string_view name) {
    return pictureLibraryPath(dir) / (std::string(name) + std::string(kPictureSuffix));
}

// n for a MIDI stream entry's name "midi<n>" (digits only), else nullopt.
std::optional<int> midiStreamNumber(std::string_view name);
// Whether an entry of this name is a port name (COM3 -> /dev/ttyUSB0): every
// name but the mode and pattern files, speed and MIDI entries, the console's
// token and hidden names (the simulator's and display_ctl's own).
bool isPortEntryName(std::string_view name);
// A library picture's name: 1 to 64 of letters, digits, '.', '_' and '-', not
// starting with a dot (so never a hidden file, "." or "..", and no '/').
bool isPictureName(std::string_view name);
// NAME for a library entry's file name "NAME.bmp" with a valid NAME, else nullopt.
std::optional<std::string> pictureNameOfFile(std::string_view fileName);

// ---- the mode file ----------------------------------------------------------

// The mode text as both programs see it, or nullopt when the file cannot be
// opened, the case of "Error opening mode.txt" and "Could not open mode.txt."
// (missing, a dangling link, a loop, no permission). An entry that is not a regular file reads as empty text; a file
// longer than the bound as its first bytes.
std::optional<std::string> modeTextOf(const platform::EntryReading& reading);

// Why the mode file "cannot be opened" (modeTextOf said nullopt), naming it:
// the reading's own reason, or "<path>: no such file" for a missing one. The
// programs' standard error lines that mirror those two lines end with it.
std::string modeOpenFailureReason(const platform::EntryReading& reading, const std::filesystem::path& path);

// The image player's reading: the integer at the front of the text (leading
// white space skipped, optional sign), or -1 when the text holds no integer
// there (empty, words, binary) or one outside the 32-bit range: such a file
// must never read as "transmit".
int parseModeText(std::string_view text);
// The same integer, or nullopt where parseModeText says -1 for want of one.
std::optional<int> modeInteger(std::string_view text);

// The MIDI bridge's reading: the first byte of the text, EOF when it is empty.
int modeFirstByte(std::string_view text);
// Live mode for the bridge: the first character is '1'.
constexpr bool isLiveModeByte(int firstByte) { return firstByte == '1'; }

// ---- the user pattern file --------------------------------------------------

inline constexpr std::size_t kUserPatternValues = 16;
using UserPatternValues = std::array<int, kUserPatternValues>;

// The 16 integers of a user pattern text, read as a C++ stream reads them. The
// text is never rejected: an entry that cannot be read (text, too few numbers,
// a number outside the 32-bit range) repeats the last integer read before it,
// or is 0 when none was read. Text after the sixteenth integer is ignored.
UserPatternValues readUserPattern(std::istream& text);
UserPatternValues readUserPatternText(std::string_view text);

// The text a pattern is written as: two numbers per line, eight lines.
std::string formatUserPattern(const UserPatternValues& values);

// A clear refusal when <dir>/user.txt is there but is not a regular file (a
// link, a FIFO, a directory...): a new pattern cannot be placed until it is
// gone. nullopt when the entry is missing or a regular file (pending).
std::optional<std::string> userPatternEntryRefusal(const std::filesystem::path& dir);

// ---- one line per episode -----------------------------------------------------

// Tells when an entry turns bad (not a regular file, cannot be opened, too
// big), so that a program polling it says so once on standard error, not at
// every poll. A change of reason while bad (a FIFO replaced by a directory)
// is a new episode; a good or missing reading ends the episode.
class EntryEpisode {
public:
    // The line to print when `reading` starts a new bad episode.
    std::optional<std::string> lineFor(const platform::EntryReading& reading);

private:
    bool bad_ = false;
    std::string reason_;
};

// Blanks (space, tab, CR, LF, VT, FF) removed from both ends. Inline: the
// platform layer uses it for the speed entry.
inline std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace state
