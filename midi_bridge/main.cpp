// midi_bridge: prints the messages of one or more MIDI inputs as a table,
// maps Note On messages to the columns of the live row and streams that row
// to the display controller on COM3 while the mode file selects live mode.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status_publisher.h"
#include "midi_bridge/command_line.h"
#include "midi_bridge/live_row.h"
#include "midi_bridge/live_sender.h"
#include "midi_bridge/midi_monitor.h"
#include "devices/console_control.h"
#include "platform/console_output.h"

namespace {

// The inputs named on the command line, or nullopt after the usage line: a
// program that ends on its command line has published nothing.
std::optional<std::vector<int>> inputsOf(std::span<char* const> argv) {
    // An empty argv (no program name at all) is a command line with no arguments.
    const std::vector<std::string_view> arguments(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    auto ports = midi_bridge::parseCommandLine(arguments);
    if (!ports) {
        const std::string usage = midi_bridge::usageLine(argv.empty() || argv[0] == nullptr ? "midi_bridge" : argv[0]);
        platform::writeOutput(usage);
        platform::writeDiagnostic(usage);
    }
    return ports;
}

int runBridge(const std::vector<int>& ports) {
    midi_bridge::liveRow.reset();
    midi_bridge::buildInputPorts(ports);
    if (const auto failed = midi_bridge::openInputPorts()) {
        platform::printOutput("PPPCannot open MIDI input port #%d.\n", *failed);
        midi_bridge::closeInputPorts();
        return 1;
    }

    common::programActivity().setInputs(ports);
    midi_bridge::startInputPorts();
    const int status = midi_bridge::runLiveSender();
    midi_bridge::closeInputPorts();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const auto ports = inputsOf(std::span<char* const>(argv, static_cast<std::size_t>(argc > 0 ? argc : 0)));
    if (!ports) devices::exitProcess(1);
    common::StatusPublisher publisher(state::ProgramKind::bridge, common::programActivity());
    // Before the inputs start their threads, so that only the console control
    // thread takes the signals.
    devices::installConsoleControl([&publisher](int event) {
        publisher.end();
        return midi_bridge::consoleCtrlHandler(event);
    });
    publisher.start();
    const int status = runBridge(*ports);
    publisher.end();
    // The signal thread lives on to the end: no static may be destroyed under it.
    devices::exitProcess(status);
}
