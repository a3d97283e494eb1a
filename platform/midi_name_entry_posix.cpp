/*
 * Builds the paths of a port's stream and name entries, and reads a name entry as absent, named or
 * unusable with a reason.
 */
#include "platform/midi_name_entry.h"

#include <string_view>

#include "platform/entry_reading_fallback.h"

namespace platform {

namespace {

constexpr std::size_t kNameBound = 256;

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    // Empty or all-blank text ends here, because substr throws std::out_of_range for a start of
    // npos.
    if (first == std::string_view::npos) return {};
    // Both indices are inclusive, hence the + 1: " Keys \n" has first 1 and last 4, giving 4
    // characters.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::filesystem::path midiStreamEntryPath(const std::filesystem::path& stateDir, int port) {
    return stateDir / ("midi" + std::to_string(port));
}

std::filesystem::path midiNameEntryPath(const std::filesystem::path& stateDir, int port) {
    return stateDir / ("midi" + std::to_string(port) + ".name");
}

MidiNameEntry readMidiNameEntry(const std::filesystem::path& path) {
    const EntryReading reading = readEntry(path, EntryRule{kNameBound, true});
    switch (reading.state) {
    case EntryState::missing:
        return {};
    case EntryState::ok:
    case EntryState::tooBig:  // what lies beyond the bound is ignored
        // trimBlanks returns a view into its argument, so the name is copied into the result.
        return {MidiNameEntry::State::named, std::string(trimBlanks(reading.bytes)), {}};
    case EntryState::notRegular:
    case EntryState::cannotOpen:
        break;
    }
    return {MidiNameEntry::State::unusable, {}, reading.reason};
}

}  // namespace platform
