// midi_bridge: prints the messages of one or more MIDI inputs as a table,
// maps Note On messages to the columns of the live row and streams that row
// to the display controller on COM3 while the mode file selects live mode.
#include <cstdio>
#include <string_view>
#include <vector>

#include "midi_bridge/command_line.h"
#include "midi_bridge/live_row.h"
#include "midi_bridge/live_sender.h"
#include "midi_bridge/midi_monitor.h"
#include "platform/console_control.h"

int main(int argc, char** argv) {
    platform::lineBufferStandardOutput();
    liveRow.reset();

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const auto ports = parseCommandLine(arguments);
    if (!ports) {
        std::printf("%s", usageLine(argc > 0 ? argv[0] : "midi_bridge").c_str());
        return 1;
    }
    buildInputPorts(*ports);
    if (const auto failed = openInputPorts()) {
        std::printf("PPPCannot open MIDI input port #%d.\n", *failed);
        std::fflush(stdout);
        closeInputPorts();
        return 1;
    }

    // Before the inputs start their threads, so that only the console control thread takes the signals.
    platform::installConsoleControl(consoleCtrlHandler);
    startInputPorts();

    const int status = runLiveSender();
    std::fflush(stdout);
    closeInputPorts();
    return status;
}
