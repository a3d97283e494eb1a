// What the simulator program asks of its process: its signals and whether its
// standard output is a terminal.
//
// SIGINT, SIGTERM and SIGHUP end the program; SIGUSR1 pulls the device's plug,
// SIGUSR2 plugs it in again. They are blocked and taken one at a time by
// SignalWaiter::wait on the main thread, never in a handler.
#pragma once

#include <chrono>

namespace display_sim {

enum class ProgramSignal { none, stop, unplug, replug };

class SignalWaiter {
public:
    // Blocks the program's signals in this thread (threads started later
    // inherit the mask); call it before starting any.
    SignalWaiter();
    // The next signal, or none once `limit` has passed.
    [[nodiscard]] ProgramSignal wait(std::chrono::milliseconds limit) const;
};

[[nodiscard]] bool standardOutputIsTerminal();

}  // namespace display_sim
