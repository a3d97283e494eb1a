// How long a close lets a port's queued output leave, and whether it left.
//
// A close first lets the packet go out: output is never thrown away while the
// device is taking it. A device that takes nothing (flow control held off, a
// wedged adapter) must not hold the close for the kernel's 30 seconds either:
// the queued bytes get their own time on the line at the port's speed plus a
// grace (the same bound a write has), and what is still queued then was not
// delivered. At 300 baud a 56-byte packet needs about 1.9 s on the line, so a
// fixed limit would discard every packet of a slow line and send it again for
// ever.
//
// The decision is kept apart from the system's output queue (TIOCOUTQ on
// POSIX) so that it can be driven by a queue that drains at a known pace.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace devices {

// The line time of a port whose speed is unknown is counted at this speed.
inline constexpr unsigned long kSlowestUsualBaud = 9600;
// What a write or a close may take beyond its bytes' time on the line.
inline constexpr std::chrono::milliseconds kLineGrace{1000};
// On the way out after a signal the grace is shorter: the process must end soon.
inline constexpr std::chrono::milliseconds kExitLineGrace{500};

// The time `count` bytes take on a line of `baud` (10 bits a byte: start,
// 8 data bits, stop); an unknown speed (0) counts as kSlowestUsualBaud.
std::chrono::microseconds lineTime(std::size_t count, unsigned long baud) noexcept;

// A port's output queue as the drain sees it.
class OutputQueue {
public:
    virtual ~OutputQueue() = default;
    // Bytes still waiting to leave; nullopt when the driver cannot tell.
    virtual std::optional<std::size_t> queuedBytes() noexcept = 0;
    virtual std::chrono::steady_clock::time_point now() noexcept = 0;
    virtual void pause(std::chrono::microseconds length) noexcept = 0;
};

// Waits until the queue is empty or the bytes queued at the start have had
// their time on the line at `baud` plus `grace`. Returns whether anything is
// still queued (then it was not delivered and is the caller's to discard). A
// driver that cannot tell counts as drained.
bool outputStillQueuedAfterDrain(OutputQueue& queue, unsigned long baud, std::chrono::milliseconds grace) noexcept;

}  // namespace devices
