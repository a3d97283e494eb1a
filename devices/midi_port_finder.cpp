/*
 * Turns the system's raw port names into a numbered list and searches such lists. numberPorts
 * builds the list; the find functions return a copy of a match or nullopt, so a result outlives
 * the list it came from. A port's index and number hold for that one list, so after devices change
 * a caller needs a fresh list and findAgain to get the current values.
 */
#include "devices/midi_port_finder.h"

#include <algorithm>
#include <cctype>

namespace devices {

namespace {

// tolower is undefined for negative values other than EOF, so a char above 127 has to pass through
// unsigned char first.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The size test must come first: this form of std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    // An empty part would be found in any non-empty text, which is why findByName turns an empty
    // name away beforehand.
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char x, char y) { return lower(x) == lower(y); }) != text.end();
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RtMidi appends " <client>:<port>" to every ALSA port name.
bool isAddress(std::string_view text) {
    const auto colon = text.find(':');
    // Both sides need at least one digit and nothing else: "20:0" passes, "20:" and "1:2:3" do
    // not.
    return colon != std::string_view::npos && allDigits(text.substr(0, colon)) && allDigits(text.substr(colon + 1));
}

NumberedPort splitAlsaName(std::string_view full) {
    NumberedPort port;
    // Names contain spaces themselves, so the last one is the split: "Keys:Keys MIDI 1 20:0"
    // becomes "Keys:Keys MIDI 1" and "20:0".
    const auto space = full.rfind(' ');
    if (space != std::string_view::npos && isAddress(full.substr(space + 1))) {
        port.name = std::string(full.substr(0, space));
        port.address = std::string(full.substr(space + 1));
    } else {
        port.name = std::string(full);
    }
    return port;
}

bool isThroughPort(const NumberedPort& port) { return port.name.find("Midi Through") != std::string::npos; }

}  // namespace

std::string WantedPort::describe() const {
    return number ? "number " + std::to_string(*number) : "name \"" + name + "\"";
}

std::vector<NumberedPort> numberPorts(const std::vector<std::string>& names, PortNaming naming) {
    std::vector<NumberedPort> ports;
    for (unsigned index = 0; index < names.size(); ++index) {
        NumberedPort port = naming == PortNaming::alsaSequencer ? splitAlsaName(names[index]) : NumberedPort{};
        if (naming == PortNaming::plain) port.name = names[index];
        if (naming == PortNaming::alsaSequencer && isThroughPort(port)) continue;
        // The index counts skipped ports, the number does not: with a Midi Through port first, the
        // next port gets index 1 and number 0. Opening by number instead of index would reach the
        // wrong port.
        port.index = index;
        port.number = static_cast<int>(ports.size());
        ports.push_back(std::move(port));
    }
    return ports;
}

std::optional<NumberedPort> findByNumber(const std::vector<NumberedPort>& ports, int number) {
    const auto found = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.number == number; });
    if (found == ports.end()) return std::nullopt;
    return *found;
}

std::optional<NumberedPort> findByName(const std::vector<NumberedPort>& ports, std::string_view wanted) {
    if (wanted.empty()) return std::nullopt;
    // The exact pass covers the whole list before any partial match counts: "piano" picks a later
    // "Piano" over an earlier "Piano 2".
    const auto exact =
        std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return equalIgnoringCase(p.name, wanted); });
    if (exact != ports.end()) return *exact;
    const auto partial =
        std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return containsIgnoringCase(p.name, wanted); });
    if (partial != ports.end()) return *partial;
    return std::nullopt;
}

std::optional<NumberedPort> findWanted(const std::vector<NumberedPort>& ports, const WantedPort& wanted) {
    return wanted.number ? findByNumber(ports, *wanted.number) : findByName(ports, wanted.name);
}

std::optional<NumberedPort> findAgain(const std::vector<NumberedPort>& ports, const NumberedPort& lost) {
    if (stillListed(ports, lost)) {
        // stillListed applies the same condition, so this search must succeed and may be
        // dereferenced at once; change both together.
        return *std::find_if(ports.begin(), ports.end(), [&](const auto& p) {
            return p.address == lost.address && equalIgnoringCase(p.name, lost.name);
        });
    }
    // A replugged device may return at another address, say 24:0 instead of 20:0, so here the name
    // alone decides.
    const auto sameName =
        std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return equalIgnoringCase(p.name, lost.name); });
    if (sameName == ports.end()) return std::nullopt;
    return *sameName;
}

bool stillListed(const std::vector<NumberedPort>& ports, const NumberedPort& port) {
    return std::any_of(ports.begin(), ports.end(), [&](const auto& p) {
        // The address alone is not enough, since ALSA can give a freed client number to another
        // device. Without addresses both are empty and the name decides.
        return p.address == port.address && equalIgnoringCase(p.name, port.name);
    });
}

std::string describePort(const NumberedPort& port) {
    return port.address.empty() ? port.name : port.address + " " + port.name;
}

}  // namespace devices
