/*
 * Prints one report of the serial devices, port names and MIDI inputs that the programs can be
 * pointed at. The command takes no arguments; running it gathers the listing from the device root
 * and the state directory, formats it and writes it out.
 */
#include "display_ctl/cli/ports_command.h"

#include <ostream>

#include "display_ctl/store/environment.h"
#include "display_ctl/inspect/port_listing.h"

namespace display_ctl {

Parsed<PortsCommand> parsePortsArguments(std::span<const std::string> args) {
    auto reading = readOptions(args, {}, kNoArguments);
    // A successful reading carries nothing to keep, so an empty command is returned; other
    // outcomes are handed on by unread.
    if (!std::holds_alternative<ArgumentsRead>(reading)) return unread<PortsCommand>(std::move(reading));
    return PortsCommand{};
}

std::string portsHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] ports

Lists what the programs can be pointed at:
  - serial devices: the stable names under /dev/serial/by-id/ with the device
    each points to now, and /dev/ttyUSB*, /dev/ttyACM*;
  - port names in the state directory: an entry NAME there (a link such as
    COM3 -> /dev/ttyUSB0) is what the programs open for the port name NAME;
    "(missing)" marks a link to a device that is not there (unplugged), and
    NAME.speed holds a line speed applied at every open;
  - MIDI inputs, one line per number as midi_bridge --in takes it: what
    --in N opens, which is
      the raw MIDI stream midi<N> in the state directory when that exists
      (a FIFO, or a link to a raw MIDI device such as /dev/snd/midiC1D0);
      else the ALSA sequencer input named in midi<N>.name (see
      'display_ctl midi --help'), shown with the input it matches now;
      else ALSA sequencer input N ("Midi Through" left out), shown with its
      client:port address and name.
    A sequencer input that an entry stands in place of is named on that
    entry's line ("in place of sequencer input N: ..."), so every sequencer
    input shows.
)HELP";
}

int runPorts(const PortsCommand&, const std::filesystem::path& stateDir, const Environment& env) {
    // Gathering comes first and formatting works on its result. The device root comes from env
    // instead of being fixed to /dev, so a caller can point the listing at another directory. An
    // empty listing is no failure: the status is success whatever was found.
    env.out << formatPortListing(gatherPortListing(env.devRoot, stateDir, systemInputs(env)), stateDir);
    return kExitSuccess;
}

}  // namespace display_ctl
