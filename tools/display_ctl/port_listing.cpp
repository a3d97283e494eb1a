/*
 * Builds display lines for serial devices, port names and MIDI inputs by reading directories and
 * looking at the type of each entry. The three list functions share entriesOf for a sorted reading
 * and the small description helpers for the text after a name. Entries in the state directory are
 * split by name: "midi" plus digits goes to the MIDI list, steering files are dropped, and links
 * and character devices among the rest become port names. gatherPortListing runs the three, and
 * formatPortListing turns the result into sectioned text. Nothing is cached, so each call shows
 * the file system as it is then.
 */
#include "tools/display_ctl/port_listing.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

#include "common/state_entries.h"
#include "platform/entry_reading.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// The number that follows `prefix` in `name` when the rest is all digits
// ("ttyUSB12" with "ttyUSB" gives 12).
std::optional<int> numberAfter(std::string_view name, std::string_view prefix) {
    // A bare prefix such as "midi" has no number; leaving here also keeps digits.front() below
    // from reading an empty view.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size());
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit, so "ttyUSB1x" is caught by the end check, and a
    // number too large for int by the error. It does accept a minus sign, hence the explicit test
    // that turns away "midi-1".
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.front() == '-' ||
        digits.front() == '+') {
        return std::nullopt;
    }
    return value;
}

std::optional<int> midiStreamNumber(std::string_view name) { return numberAfter(name, "midi"); }

std::vector<fs::directory_entry> entriesOf(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable directory from throwing: the loop then
    // does not run and the result is empty. An error on the way ends the loop and keeps what was
    // read so far.
    for (fs::directory_iterator it{dir, error}, end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    // Directory order is unspecified, so sorting makes the output repeatable. Names compare as
    // text, which puts "midi10" before "midi2"; callers that want numeric order sort again.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

// " -> target", with " (missing)" when the link leads nowhere.
std::string linkDescription(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    std::string text = " -> " + target.string();
    // exists() follows the whole chain while read_symlink() took one step, so a link to a link
    // shows its first target but is judged by its last.
    if (!fs::exists(link, error)) {
        text += " (missing)";
    }
    return text;
}

std::string byIdDescription(const fs::path& link) {
    std::error_code error;
    const fs::path device = fs::canonical(link, error);
    // canonical() fails when the target is gone; the fallback then shows the link's raw target
    // with its "(missing)" mark.
    if (error) {
        return link.string() + linkDescription(link);
    }
    return link.string() + " -> " + device.string();
}

bool isSteeringFile(std::string_view name) {
    return name == "mode.txt" || name == "user.txt" || name.ends_with(".speed") || name.starts_with(".");
}

std::string speedNote(const fs::path& stateDir, const std::string& name) {
    // Read as the programs read it: bounded, never a FIFO or a device.
    const platform::EntryReading entry = platform::readEntry(state::speedPath(stateDir, name), state::kSpeedRule);
    const std::string speed(state::trimBlanks(entry.bytes));
    // An entry that is the wrong type or cannot be opened gives its reason in place of a speed.
    // Otherwise blank content adds no note, and other text is shown as it stands, without a check
    // that it is a number.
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
    // symlink_status does not follow links, so the symlink case can be reached; a failed query
    // falls to the default text.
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
    for (const auto& entry : entriesOf(devRoot / "serial" / "by-id")) {
        lines.push_back(byIdDescription(entry.path()));
    }
    // Adapters in numeric order, so that ttyUSB10 comes after ttyUSB2.
    std::vector<std::tuple<std::string_view, int, std::string>> adapters;
    for (const auto& entry : entriesOf(devRoot)) {
        const std::string name = entry.path().filename().string();
        // The prefixes are string literals, so the views kept in adapters stay valid after name is
        // gone.
        for (const std::string_view prefix : {"ttyACM", "ttyUSB"}) {
            if (const auto number = numberAfter(name, prefix)) {
                adapters.emplace_back(prefix, *number, entry.path().string());
            }
        }
    }
    // Tuples compare prefix first, then number: ttyACM1 comes before ttyUSB0, and ttyUSB2 before
    // ttyUSB10.
    std::sort(adapters.begin(), adapters.end());
    for (const auto& adapter : adapters) {
        lines.push_back(std::get<2>(adapter));
    }
    return lines;
}

std::vector<std::string> listStateDirPorts(const fs::path& stateDir) {
    std::vector<std::string> lines;
    for (const auto& entry : entriesOf(stateDir)) {
        const std::string name = entry.path().filename().string();
        if (isSteeringFile(name) || midiStreamNumber(name)) {
            continue;
        }
        std::error_code error;
        // The type is that of the entry itself, so a dangling link is still listed; regular files,
        // directories and FIFOs are left out.
        const fs::file_type type = entry.symlink_status(error).type();
        if (type == fs::file_type::symlink) {
            lines.push_back(name + linkDescription(entry.path()) + speedNote(stateDir, name));
        } else if (type == fs::file_type::character) {
            lines.push_back(name + " (device)" + speedNote(stateDir, name));
        }
    }
    return lines;
}

std::vector<std::string> listMidiPorts(const fs::path& stateDir,
                                       const std::vector<platform::MidiPortInfo>& sequencerInputs) {
    // (number, streams before sequencer inputs, line)
    std::vector<std::tuple<int, int, std::string>> ports;
    // Must be complete before the sequencer inputs are looked at, since a stream's number
    // suppresses the input with the same number.
    std::vector<int> streamNumbers;
    for (const auto& entry : entriesOf(stateDir)) {
        if (const auto number = midiStreamNumber(entry.path().filename().string())) {
            streamNumbers.push_back(*number);
            ports.emplace_back(*number, 0,
                               std::to_string(*number) + ": " + entry.path().string() + streamKind(entry));
        }
    }
    for (const auto& input : sequencerInputs) {
        // The platform reports the streams as inputs too, and leaves out the
        // sequencer inputs they stand in for; the stream lines above say more.
        if (std::find(streamNumbers.begin(), streamNumbers.end(), input.number) == streamNumbers.end()) {
            ports.emplace_back(input.number, 1, std::to_string(input.number) + ": " + input.name);
        }
    }
    // The line text is not part of the key. Streams midi2 and midi10 with an input 3 come out as
    // 2, 3, 10; entries with equal keys, such as midi1 and midi01, keep their name order.
    std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<std::string> lines;
    for (auto& port : ports) {
        lines.push_back(std::move(std::get<2>(port)));
    }
    return lines;
}

PortListing gatherPortListing(const fs::path& devRoot, const fs::path& stateDir,
                              const std::vector<platform::MidiPortInfo>& sequencerInputs) {
    // The lists are filled in by position and share one type, so a swap would still compile. The
    // state directory is read twice, and a change in between may show in one list only.
    return {listSerialDevices(devRoot), listStateDirPorts(stateDir), listMidiPorts(stateDir, sequencerInputs)};
}

std::string formatPortListing(const PortListing& listing, const fs::path& stateDir) {
    std::string text;
    addSection(text, "Serial devices:", listing.serialDevices);
    addSection(text, "Port names in " + stateDir.string() + ":", listing.stateDirPorts);
    addSection(text, "MIDI inputs (midi_bridge --in <n>):", listing.midiInputs);
    return text;
}

}  // namespace display_ctl
