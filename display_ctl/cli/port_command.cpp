/*
 * Checks a port name, a device and an optional line speed, then records the mapping in the state
 * directory as a link and, when asked, a speed file. Parsing settles what the words alone can
 * show; the run function looks at the device, refuses one of the wrong kind before anything is
 * written, and only then writes. The first step that fails ends the run with one line on env.err.
 */
#include "display_ctl/cli/port_command.h"

#include <charconv>
#include <ostream>
#include <string_view>

#include "display_ctl/store/environment.h"
#include "display_ctl/store/state_files.h"
#include "display_ctl/inspect/status.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// Highest speed accepted, itself included. The refusal of --speed spells the number out, so both
// have to change together.
constexpr unsigned long kFastestLine = 4'000'000;

// A name the programs take as a port name and that names no other entry of
// the state directory.
std::string nameProblem(std::string_view name) {
    // NAME becomes a single entry directly in the state directory: a slash would lead elsewhere,
    // and "." and ".." are directories.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return "NAME '" + std::string(name) + "' must be a plain name such as COM3";
    }
    // These names have another meaning in the state directory, and a link would replace them.
    // "midi" counts only when digits alone follow: "midi12" is refused, while "midi" and "midiA"
    // pass.
    if (name == kModeFileName || name == kUserPatternFileName || name.starts_with(".") || name.ends_with(".speed") ||
        name.ends_with(".token") || name.ends_with(".name") || (name.starts_with("midi") && name.size() > 4 &&
                                                                name.find_first_not_of("0123456789", 4) == name.npos)) {
        return "NAME '" + std::string(name) + "' is taken by another entry of the state directory";
    }
    // An empty string means that the name is fine.
    return {};
}

// The whole text must be a number: "9600x" fails because the parse stops before the end, "-5"
// because an unsigned parse takes no sign, and a number too large for the type through the error
// code.
std::optional<unsigned long> parseSpeed(std::string_view text) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > kFastestLine) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Parsed<PortCommand> parsePortArguments(std::span<const std::string> args) {
    PortCommand command;
    const OptionSpec options[] = {
        {"--speed", "--speed needs a line speed such as 115200", [&](const std::string& value) -> OptionProblem {
             command.speed = parseSpeed(value);
             if (!command.speed) return "--speed '" + value + "' is not a line speed (1 to 4000000 baud)";
             return std::nullopt;
         }},
    };
    auto reading = readOptions(args, options, {.help = ReadingRules::Help::firstBeforeDoubleDash});
    const auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<PortCommand>(std::move(reading));
    const std::vector<std::string>& values = read->values;
    if (values.size() != 2) {
        return "needs NAME and DEVICE, got " + std::to_string(values.size()) + " arguments";
    }
    if (const std::string problem = nameProblem(values[0]); !problem.empty()) {
        return problem;
    }
    if (values[1].empty()) {
        return std::string("DEVICE must not be empty");
    }
    command.name = values[0];
    command.device = values[1];
    return command;
}

std::string portHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] port NAME DEVICE [--speed N]

Maps the port name NAME (COM3 for the MIDI bridge and the units) to DEVICE:
makes NAME in the state directory a link to DEVICE, replacing the old entry in
one step. Use the stable names under /dev/serial/by-id/ (or by-path/ for an
adapter without a serial number): /dev/ttyUSB0 changes with the order adapters
are plugged in.
  --speed N  first write N to NAME.speed: the line speed applied at every open
             (Linux sets an adapter to 9600 baud whenever it is plugged in)
DEVICE may be unplugged now; when it is there it must be a serial line or a
pseudo-terminal. The device is never opened.
)HELP";
}

int runPort(const PortCommand& command, const fs::path& stateDir, const Environment& env) {
    fs::path device = command.device;
    // A relative link target is resolved from the link's own directory, so "dev0" would be looked
    // up in the state directory. Making it absolute ties it to the directory the user typed it in.
    if (device.is_relative()) {
        std::error_code error;
        device = fs::absolute(device, error);
    }
    const DeviceKind kind = classifyDevicePath(device);
    if (kind == DeviceKind::notSerial) {
        env.err << "display_ctl port: " << device.string()
                << " is not a serial line or pseudo-terminal; the programs would refuse it\n";
        return kExitFailure;
    }
    // Only a notice: the mapping is still made and the exit status stays success.
    if (kind == DeviceKind::missing) {
        env.err << "display_ctl port: " << device.string()
                << " is not there now; the programs will wait for it\n";
    }
    // Without --speed no speed file is written here, so one left from an earlier mapping is not
    // touched by this step.
    if (command.speed) {
        const Status written =
            writeFileAtomically(stateDir, command.name + ".speed", std::to_string(*command.speed) + "\n");
        if (!written.ok()) {
            env.err << "display_ctl port: " << written.error << "\n";
            return kExitFailure;
        }
    }
    const Status linked = placeLink(stateDir, command.name, device);
    if (!linked.ok()) {
        env.err << "display_ctl port: " << linked.error << "\n";
        return kExitFailure;
    }
    env.out << command.name << " -> " << device.string();
    if (command.speed) {
        env.out << " at " << *command.speed << " baud";
    }
    env.out << "\n";
    return kExitSuccess;
}

}  // namespace display_ctl
