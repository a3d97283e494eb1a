// display_ctl: the operator's tool for the files that steer bitmap_player and
// midi_bridge. All logic lives in display_ctl_core; this only wires it to the
// process.
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "devices/midi_in.h"
#include "platform/state_dir.h"
#include "display_ctl/cli/cli.h"

int main(int argc, char** argv) {
    // A MIDI bridge that closes its FIFO while a note is written must give a
    // reported failure, not a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const display_ctl::Environment env{
        .out = std::cout,
        .err = std::cerr,
        .in = std::cin,
        .defaultStateDir = platform::stateDirectory(),
        .devRoot = "/dev",
        .systemMidiInputs = [] { return devices::listSystemMidiInputs(); },
    };
    const int status = display_ctl::runDisplayCtl(args, env);
    std::cout.flush();
    return status;
}
