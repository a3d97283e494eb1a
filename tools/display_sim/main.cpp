// display_sim: the display controller simulator as a program, for a person at
// a terminal and for scripts. See usageText() for the options.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

#include "tools/display_sim/cli_options.h"
#include "tools/display_sim/display_simulator.h"

namespace {

// Exit status for a bad command line, kept apart from the 1 returned when the record file or the
// port cannot be set up, so a script can tell the two apart.
constexpr int kUsageError = 2;

// The same set is blocked in main and waited for in its loop. A signal added here also needs a
// branch in that loop, or it is taken and dropped.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    return set;
}

// Goes to stderr because stdout may be carrying the packet lines.
void describeFaults(const display_sim::DisplaySimulator& simulator) {
    const display_sim::FaultCounts faults = simulator.faults();
    std::cerr << "display_sim: " << simulator.packetCount() << " packets, " << faults.badMagic << " bad magic, "
              << faults.strayBytes << " stray bytes, " << faults.cutShort << " cut short\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = display_sim::parseCommandLine(arguments);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "display_sim: " << *error << " (see --help)\n";
        return kUsageError;
    }
    display_sim::CommandLine line = std::get<display_sim::CommandLine>(std::move(parsed));
    if (line.help) {
        std::cout << display_sim::usageText();
        return 0;
    }

    std::ofstream record;
    // Opened before the port is published, so a path that cannot be written ends the run without a
    // link having appeared. An existing file is emptied.
    if (!line.recordFile.empty()) {
        record.open(line.recordFile, std::ios::trunc);
        if (!record) {
            std::cerr << "display_sim: cannot write " << line.recordFile.string() << '\n';
            return 1;
        }
    }
    std::ostream& packetOut = line.recordFile.empty() ? std::cout : record;
    const auto limit = line.exitAfterPackets;
    // Runs on the worker thread and holds a reference to the stream, so the stream must outlive
    // the simulator.
    line.simulator.onPacket = [&packetOut, limit](const display_sim::ReceivedPacket& packet) {
        // The main loop may notice the limit up to one tick late, and packets can still arrive
        // meanwhile. With a limit of 3, packet 4 is not written, though the closing summary may
        // count it.
        if (limit && packet.number > *limit) return;
        packetOut << display_sim::packetLine(packet) << std::endl;  // whole lines for a reader that follows along
    };
    line.simulator.onFault = [](std::string_view fault) { std::cerr << "display_sim: fault: " << fault << std::endl; };

    // Signals are taken by sigtimedwait below; the worker thread inherits the mask.
    const sigset_t signals = handledSignals();
    // Must come before start(): a worker with these signals unblocked could receive one, and its
    // default action would end the process with no cleanup.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
    auto simulator = display_sim::DisplaySimulator::start(std::move(line.simulator), &error);
    if (!simulator) {
        std::cerr << "display_sim: " << error << '\n';
        return 1;
    }
    std::cerr << "display_sim: port published at " << simulator->linkPath().string() << " -> "
              << simulator->slavePath().string() << std::endl;

    const timespec tick{0, 20'000'000};
    while (!(limit && simulator->packetCount() >= *limit)) {
        // Returns -1 after 20 ms without a signal, which matches no branch, so the loop just
        // checks the packet count again.
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGUSR1) {
            if (simulator->unplug()) std::cerr << "display_sim: unplugged" << std::endl;
        } else if (sig == SIGUSR2) {
            // A failure, such as being plugged in already, is reported and the run goes on.
            if (simulator->replug(&error)) {
                std::cerr << "display_sim: plugged in again at " << simulator->linkPath().string() << " -> "
                          << simulator->slavePath().string() << std::endl;
            } else {
                std::cerr << "display_sim: cannot plug in again: " << error << std::endl;
            }
        } else if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            break;
        }
    }
    describeFaults(*simulator);
    simulator.reset();  // removes the link
    return 0;
}
