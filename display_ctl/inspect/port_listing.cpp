/*
 * Collects serial devices, port entries of the state directory and MIDI inputs as finished lines
 * of text, then joins them under titles. Directories are read through entriesOf(), which sorts by
 * name and yields an empty list when the directory cannot be opened, so an absent tree shows as an
 * empty section and does not throw. Links are examined without following them first, so that a
 * dangling one is still listed and marked. The MIDI lines rest on the choice made by
 * chooseMidiInputs(); the code here puts that choice into words.
 */
#include "display_ctl/inspect/port_listing.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "devices/midi_name_entry.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// The number that follows `prefix` in `name` when the rest is all digits
// ("ttyUSB12" with "ttyUSB" gives 12).
std::optional<int> numberAfter(std::string_view name, std::string_view prefix) {
    // A bare prefix such as ttyUSB has no number and is refused, which also lets digits.front() be
    // read below.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size());
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars takes a minus sign for an int, so ttyUSB-1 would otherwise count as adapter -1. A
    // tail as in ttyUSB1a fails on the end pointer, and a number too large for int on the error.
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.front() == '-' ||
        digits.front() == '+') {
        return std::nullopt;
    }
    return value;
}

std::vector<fs::directory_entry> entriesOf(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    // The error_code forms keep an unreadable directory from throwing. If reading fails midway,
    // the entries gathered so far are kept.
    for (fs::directory_iterator it{dir, error}, end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

// " -> target", with " (missing)" when the link leads nowhere.
std::string linkDescription(const fs::path& link) {
    std::error_code error;
    // This is the target as stored in the link, one step and possibly relative. It is shown
    // unresolved.
    const fs::path target = fs::read_symlink(link, error);
    std::string text = " -> " + target.string();
    // exists() follows the link to its end, unlike read_symlink() above, so a link to a link that
    // dangles is marked as well. A failed lookup returns false and is marked the same way.
    if (!fs::exists(link, error)) {
        text += " (missing)";
    }
    return text;
}

std::string byIdDescription(const fs::path& link) {
    std::error_code error;
    // Resolves the relative links of by-id to the device itself: ../../ttyUSB0 becomes
    // /dev/ttyUSB0. canonical() fails when the target is gone, and the stored target is then shown
    // with its mark.
    const fs::path device = fs::canonical(link, error);
    if (error) {
        return link.string() + linkDescription(link);
    }
    return link.string() + " -> " + device.string();
}

std::string speedNote(const fs::path& stateDir, const std::string& name) {
    // Read as the programs read it: bounded, never a FIFO or a device.
    const platform::EntryReading entry = platform::readEntry(state::speedPath(stateDir, name), state::kSpeedRule);
    const std::string speed(state::trimBlanks(entry.bytes));
    // These two states are reported with their reason, ahead of the look at the text. In the
    // remaining states an entry that is blank after trimming adds nothing to the line.
    if (entry.state == platform::EntryState::notRegular || entry.state == platform::EntryState::cannotOpen) {
        return " (" + entry.reason + ")";
    }
    if (!speed.empty()) {
        return " at " + speed + " baud";
    }
    return {};
}

std::string streamKind(const fs::directory_entry& entry) {
    std::error_code error;
    // symlink_status() looks at the entry itself, so a link to a FIFO is described as a link with
    // its target. A directory, a socket or an entry that is gone ends in the default case.
    const fs::file_status status = entry.symlink_status(error);
    switch (status.type()) {
    case fs::file_type::symlink:
        return linkDescription(entry.path());
    case fs::file_type::fifo:
        return " (FIFO)";
    case fs::file_type::character:
        return " (device)";
    case fs::file_type::regular:
        return " (file)";
    default:
        return " (not readable as a stream)";
    }
}

// "20:0 Client:Port", the name alone when there is no address.
std::string describeInput(const devices::MidiPortInfo& input) {
    return input.address.empty() ? input.name : input.address + " " + input.name;
}

void addSection(std::string& text, const std::string& title, const std::vector<std::string>& lines) {
    text += title + "\n";
    if (lines.empty()) {
        text += "  (none)\n";
    }
    for (const auto& line : lines) {
        text += "  " + line + "\n";
    }
}

}  // namespace

std::vector<std::string> listSerialDevices(const fs::path& devRoot) {
    std::vector<std::string> lines;
    // An adapter with a by-id link appears twice in the result: here under its stable name and
    // again below under its plain device name.
    for (const auto& entry : entriesOf(devRoot / "serial" / "by-id")) {
        lines.push_back(byIdDescription(entry.path()));
    }
    // Adapters in numeric order, so that ttyUSB10 comes after ttyUSB2.
    std::vector<std::tuple<std::string_view, int, std::string>> adapters;
    for (const auto& entry : entriesOf(devRoot)) {
        const std::string name = entry.path().filename().string();
        for (const std::string_view prefix : {"ttyACM", "ttyUSB"}) {
            if (const auto number = numberAfter(name, prefix)) {
                adapters.emplace_back(prefix, *number, entry.path().string());
            }
        }
    }
    // Tuples compare by prefix, then number, then path: ttyACM0, ttyUSB2, ttyUSB10. Sorting the
    // names as text would put ttyUSB10 before ttyUSB2.
    std::sort(adapters.begin(), adapters.end());
    for (const auto& adapter : adapters) {
        lines.push_back(std::get<2>(adapter));
    }
    return lines;
}

std::optional<std::string> describeStateDirPort(const fs::path& stateDir, const std::string& name) {
    if (!state::isPortEntryName(name)) return std::nullopt;
    const fs::path path = stateDir / name;
    std::error_code error;
    // The type is that of the entry itself, so an unplugged adapter's link still counts as a port.
    // A missing entry and a regular file both end in nullopt.
    const fs::file_type type = fs::symlink_status(path, error).type();
    if (type == fs::file_type::symlink) return name + linkDescription(path) + speedNote(stateDir, name);
    if (type == fs::file_type::character) return name + " (device)" + speedNote(stateDir, name);
    return std::nullopt;
}

// Accepts the same two types and builds the same text as describeStateDirPort(); a change to one
// has to be made in the other. Lines follow the names as text, so COM10 comes before COM2.
std::vector<std::string> listStateDirPorts(const fs::path& stateDir) {
    std::vector<std::string> lines;
    for (const auto& entry : entriesOf(stateDir)) {
        const std::string name = entry.path().filename().string();
        if (!state::isPortEntryName(name)) {
            continue;
        }
        std::error_code error;
        const fs::file_type type = entry.symlink_status(error).type();
        if (type == fs::file_type::symlink) {
            lines.push_back(name + linkDescription(entry.path()) + speedNote(stateDir, name));
        } else if (type == fs::file_type::character) {
            lines.push_back(name + " (device)" + speedNote(stateDir, name));
        }
    }
    return lines;
}

// The order of the tests matters. A stream and a plain number are settled first, so choice.name is
// read for the remaining kind alone, and an unusable name is reported before asking whether it
// matched. input.opens may be empty, and each branch that dereferences it tests it first.
std::string describeMidiInput(const devices::MidiInputChoice& input) {
    using Kind = devices::MidiEntryChoice::Kind;
    const devices::MidiEntryChoice& choice = input.choice;
    std::string text;
    if (choice.kind == Kind::stream) {
        text = choice.entry.string() + streamKind(fs::directory_entry{choice.entry});
    } else if (choice.kind == Kind::plainNumber) {
        text = input.opens ? describeInput(*input.opens) : "(nothing)";
    } else if (choice.name.state == devices::MidiNameEntry::State::unusable) {
        text = choice.name.reason + " (input " + std::to_string(input.number) + " cannot be opened)";
    } else if (input.opens) {
        text = describeInput(*input.opens) + " (sequencer input " + std::to_string(input.opens->number) +
               "), by the name \"" + choice.name.name + "\" in " + choice.entry.string();
    } else {
        text = "no sequencer input matches the name \"" + choice.name.name + "\" in " + choice.entry.string() +
               " (input " + std::to_string(input.number) + " cannot be opened)";
    }
    // Tells which sequencer input the entry hides. If the name for input 2 leads to sequencer
    // input 5, input 2 is added here; if it leads to input 2 itself, nothing is hidden and the
    // line ends. An entry that opens no sequencer input gets the addition too.
    if (input.inPlaceOf && !(input.opens && input.opens->number == input.inPlaceOf->number)) {
        text += ", in place of sequencer input " + std::to_string(input.number) + ": " +
                describeInput(*input.inPlaceOf);
    }
    return text;
}

std::vector<std::string> listMidiPorts(const fs::path& stateDir,
                                       const std::vector<devices::MidiPortInfo>& systemInputs) {
    std::vector<std::string> lines;
    for (const auto& input : devices::chooseMidiInputs(stateDir, systemInputs)) {
        lines.push_back(std::to_string(input.number) + ": " + describeMidiInput(input));
    }
    return lines;
}

PortListing gatherPortListing(const fs::path& devRoot, const fs::path& stateDir,
                              const std::vector<devices::MidiPortInfo>& systemInputs) {
    // The values fill PortListing in the order of its fields. All three have the same type, so a
    // swapped pair would compile and print under the wrong title.
    return {listSerialDevices(devRoot), listStateDirPorts(stateDir), listMidiPorts(stateDir, systemInputs)};
}

std::string formatPortListing(const PortListing& listing, const fs::path& stateDir) {
    std::string text;
    addSection(text, "Serial devices:", listing.serialDevices);
    addSection(text, "Port names in " + stateDir.string() + ":", listing.stateDirPorts);
    addSection(text, "MIDI inputs (midi_bridge --in <n>):", listing.midiInputs);
    return text;
}

}  // namespace display_ctl
