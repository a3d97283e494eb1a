// Console control on POSIX: SIGINT, SIGTERM and SIGHUP are blocked in the
// calling thread (and so in every thread started after it) and taken by one
// signal thread with sigwait(). The way out therefore runs as ordinary code on
// that thread, never inside a signal handler, and never waits for standard
// output: the output is abandoned first, so a reader that takes nothing cannot
// keep the process alive.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "devices/console_control.h"
#include "platform/console_output.h"
#include "devices/serial.h"

namespace devices {

namespace {

sigset_t consoleSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

struct ConsoleControl {
    std::mutex leaving;  // held for good by whoever ends the process
    std::atomic<bool> outputClosed{false};
    pthread_t signalThread{};
    ConsoleControlHandler handler;
};

ConsoleControl& control() {
    // Never destroyed: the signal thread outlives main's statics by design.
    static auto* state = new ConsoleControl;
    return *state;
}

[[noreturn]] void endAsBySignal(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    // Only reached if the default action did not end the process.
    std::_Exit(128 + signal);
}

// Output first (nothing may wait for the reader from now on), then the ports
// (an ACK already read gets its packet, a short drain, the flag cleared), then
// the signal's own end. The handler has closed what the program holds.
[[noreturn]] void leaveBySignal(int signal) {
    control().leaving.lock();  // never unlocked: the process ends here
    platform::abandonOutput();
    releaseOpenPortsForExit();
    endAsBySignal(signal);
}

void takeSignals(const sigset_t& signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        // A closed standard output wakes this thread with SIGTERM.
        if (control().outputClosed.load()) signal = SIGPIPE;
        const ConsoleControlHandler& handler = control().handler;
        if (!handler || !handler(signal) || signal == SIGPIPE) leaveBySignal(signal);
    }
}

}  // namespace

void installConsoleControl(ConsoleControlHandler handler) {
    ConsoleControl& state = control();
    state.handler = std::move(handler);
    // A reader that has gone is seen as EPIPE by the writer, which then takes
    // the same way out as a signal, ending by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    platform::onOutputClosed([] {
        control().outputClosed.store(true);
        pthread_kill(control().signalThread, SIGTERM);
    });
    const sigset_t signals = consoleSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread taker([signals] { takeSignals(signals); });
    state.signalThread = taker.native_handle();
    // Lives as long as the process; detached so that no joinable thread is left at exit.
    taker.detach();
}

void exitProcess(int status) {
    // A signal's way out under way finishes first; afterwards none starts.
    control().leaving.lock();
    std::_Exit(status);
}

}  // namespace devices
