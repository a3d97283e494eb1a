#include "platform/midi_name_entry.h"

#include <string_view>

#include "common/state_entries.h"
#include "platform/entry_reading.h"

namespace platform {

namespace {

// The platform layer lies below common/, whose trimBlanks it cannot link.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

MidiNameEntry readMidiNameEntry(const std::filesystem::path& path) {
    const EntryReading reading = readEntry(path, state::kMidiNameRule);
    switch (reading.state) {
    case EntryState::missing:
        return {};
    case EntryState::ok:
    case EntryState::tooBig:  // what lies beyond the bound is ignored
        return {MidiNameEntry::State::named, std::string(trimmed(reading.bytes)), {}};
    case EntryState::notRegular:
    case EntryState::cannotOpen:
        break;
    }
    return {MidiNameEntry::State::unusable, {}, reading.reason};
}

}  // namespace platform
