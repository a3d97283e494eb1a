// Console control on POSIX: SIGINT, SIGTERM and SIGHUP are blocked in the
// calling thread (and so in every thread started after it) and taken by one
// signal thread with sigwait(). The handler therefore runs as ordinary code on
// that thread, never inside a signal handler. When it returns false the
// process ends the way the signal would have ended it, after flushing standard
// output and releasing its serial ports.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <pthread.h>

#include "platform/console_control.h"
#include "platform/serial.h"

namespace platform {

namespace {

sigset_t consoleSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

[[noreturn]] void endAsBySignal(int signal) {
    std::fflush(stdout);
    releaseOpenPortsForExit();
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    // Only reached if the default action did not end the process.
    std::_Exit(128 + signal);
}

void takeSignals(const sigset_t& signals, const ConsoleControlHandler& handler) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (!handler(signal)) endAsBySignal(signal);
    }
}

}  // namespace

void installConsoleControl(ConsoleControlHandler handler) {
    const sigset_t signals = consoleSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Lives as long as the process; detached so that no joinable thread is left at exit.
    std::thread([signals, handler = std::move(handler)] { takeSignals(signals, handler); }).detach();
}

void lineBufferStandardOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

}  // namespace platform
