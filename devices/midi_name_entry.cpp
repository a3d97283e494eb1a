/*
 * Decides what an input number stands for, from the entries in the state directory and the
 * system's own input list. midiEntryFor settles one number: it looks for the stream entry first
 * and reads the name entry only when there is none. chooseMidiInputs gathers numbers from both
 * sources and puts each through midiEntryFor, so a listing follows the same rule as an open.
 * Nothing is cached: every call looks at the directory afresh, so answers can differ when entries
 * change in between.
 */
#include "devices/midi_name_entry.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <system_error>

#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "devices/midi_port_finder.h"

namespace devices {

namespace {

// The platform layer lies below common/, whose trimBlanks it cannot link.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool entryExists(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link with a missing target still counts;
    // exists(path) would follow it and say no.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// n of "midi<n>" or "midi<n>.name".
std::optional<int> entryNumber(std::string_view name) {
    if (!name.starts_with(state::kMidiStreamPrefix)) return std::nullopt;
    name.remove_prefix(state::kMidiStreamPrefix.size());
    if (name.ends_with(state::kMidiNameSuffix)) name.remove_suffix(state::kMidiNameSuffix.size());
    int number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    // The whole rest must be digits: "midi3.name" gives 3, "midi3x" nothing. from_chars accepts a
    // minus sign, hence the separate test, and reports a number too large for int as an error.
    if (name.empty() || name.front() == '-' || error != std::errc{} || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return number;
}

std::optional<MidiPortInfo> systemInput(const std::vector<MidiPortInfo>& inputs, int number) {
    const auto found = std::find_if(inputs.begin(), inputs.end(), [&](const auto& p) { return p.number == number; });
    if (found == inputs.end()) return std::nullopt;
    return *found;
}

std::optional<MidiPortInfo> systemInputNamed(const std::vector<MidiPortInfo>& inputs, const std::string& name) {
    std::vector<NumberedPort> ports;
    // The index is a filler 0, since nothing is opened through this list; the number leads back to
    // the caller's entry.
    for (const auto& input : inputs) ports.push_back({0, input.number, input.name, input.address});
    const auto found = findByName(ports, name);
    if (!found) return std::nullopt;
    return systemInput(inputs, found->number);
}

}  // namespace

MidiNameEntry readMidiNameEntry(const std::filesystem::path& path) {
    const platform::EntryReading reading = platform::readEntry(path, state::kMidiNameRule);
    switch (reading.state) {
    case platform::EntryState::missing:
        // The default state is absent, which midiEntryFor turns into the plain number.
        return {};
    case platform::EntryState::ok:
    case platform::EntryState::tooBig:  // what lies beyond the bound is ignored
        return {MidiNameEntry::State::named, std::string(trimmed(reading.bytes)), {}};
    case platform::EntryState::notRegular:
    case platform::EntryState::cannotOpen:
        break;
    }
    return {MidiNameEntry::State::unusable, {}, reading.reason};
}

MidiEntryChoice midiEntryFor(const std::filesystem::path& stateDir, int port) {
    // A stream entry that exists as a name (even a link whose target is gone, as
    // while a USB MIDI interface is unplugged) is the stream the operator meant.
    if (auto stream = state::midiStreamPath(stateDir, port); entryExists(stream)) {
        return {MidiEntryChoice::Kind::stream, std::move(stream), {}};
    }
    auto namePath = state::midiNamePath(stateDir, port);
    MidiNameEntry name = readMidiNameEntry(namePath);
    if (name.state == MidiNameEntry::State::absent) return {};
    // An unusable entry comes back as Kind::name too, so callers must check name.state before they
    // use name.name.
    return {MidiEntryChoice::Kind::name, std::move(namePath), std::move(name)};
}

std::vector<MidiInputChoice> chooseMidiInputs(const std::filesystem::path& stateDir,
                                              const std::vector<MidiPortInfo>& systemInputs) {
    // The set merges a number found in both sources and yields ascending order: system inputs 0
    // and 1 with entries midi1 and midi4.name give 0, 1, 4.
    std::set<int> numbers;
    for (const auto& input : systemInputs) numbers.insert(input.number);
    std::error_code ec;
    // With the error code, a directory that cannot be opened is an empty range, leaving just the
    // system's numbers.
    for (const auto& entry : std::filesystem::directory_iterator(stateDir, ec)) {
        if (const auto number = entryNumber(entry.path().filename().string())) numbers.insert(*number);
    }
    std::vector<MidiInputChoice> choices;
    for (const int number : numbers) {
        MidiInputChoice choice{number, midiEntryFor(stateDir, number), std::nullopt, std::nullopt};
        switch (choice.choice.kind) {
        case MidiEntryChoice::Kind::plainNumber:
            choice.opens = systemInput(systemInputs, number);
            break;
        case MidiEntryChoice::Kind::name:
            // An unusable name, or one that matches no input, leaves opens empty, but the number
            // still gets its choice.
            if (choice.choice.name.state == MidiNameEntry::State::named) {
                choice.opens = systemInputNamed(systemInputs, choice.choice.name.name);
            }
            // If midi0.name names input 2, number 0 opens input 2 and inPlaceOf holds input 0,
            // which number 0 no longer reaches.
            choice.inPlaceOf = systemInput(systemInputs, number);
            break;
        case MidiEntryChoice::Kind::stream:
            choice.inPlaceOf = systemInput(systemInputs, number);
            break;
        }
        choices.push_back(std::move(choice));
    }
    return choices;
}

}  // namespace devices
