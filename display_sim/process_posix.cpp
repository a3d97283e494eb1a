/*
 * Turns signals into values that the caller collects at a moment of its choosing. The constructor
 * blocks a fixed set of signals and wait() takes them from the pending ones; both build the set
 * from kHandled, so what is blocked and what is awaited stay the same.
 */
#include "display_sim/process_posix.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

namespace display_sim {
namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kHandled) sigaddset(&set, sig);
    return set;
}

}  // namespace

SignalWaiter::SignalWaiter() {
    // A shell starts background jobs with SIGINT ignored, and an ignored
    // signal is discarded even while blocked: restore the default first.
    for (const int sig : kHandled) std::signal(sig, SIG_DFL);
    const sigset_t signals = handledSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

ProgramSignal SignalWaiter::wait(std::chrono::milliseconds limit) const {
    const sigset_t signals = handledSignals();
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec tick{static_cast<std::time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
    // Returns -1 on timeout, but also when a handler for some other signal interrupts it, so none
    // can come before the limit has passed.
    switch (sigtimedwait(&signals, nullptr, &tick)) {
        case SIGUSR1: return ProgramSignal::unplug;
        case SIGUSR2: return ProgramSignal::replug;
        case SIGINT:
        case SIGTERM:
        case SIGHUP: return ProgramSignal::stop;
        default: return ProgramSignal::none;
    }
}

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

}  // namespace display_sim
