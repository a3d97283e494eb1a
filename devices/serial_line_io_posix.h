// Reading and writing an open port's descriptor, and letting its output leave.
//
// How it works: the descriptor is non-blocking for good. A read takes a byte
// already there without a poll (the device that answered at once costs one
// system call) and otherwise waits with poll() until its deadline; a hung-up
// or unplugged line is deviceGone, never a missing byte, so callers reopen
// instead of spinning. A write goes out whole: short writes are completed and
// a full queue is waited for with poll() until the deadline (stuck). The
// drain asks the tty's output queue (TIOCOUTQ) how much is left and waits for
// its time on the line (devices/output_drain.h). The standard output's held
// lines are flushed before anything here waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "devices/serial_status.h"

namespace devices {

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int remainingMilliseconds(std::chrono::steady_clock::time_point deadline);

// Lets the queued output leave for its time on the line at `baud` (0: the
// port's speed, asked of the line) plus `grace`; returns whether anything is
// still queued.
bool outputStillQueued(int fd, unsigned long baud, std::chrono::milliseconds grace) noexcept;

// Reads between 1 and buffer.size() bytes within `timeout`.
ChunkRead readSomeNow(int fd, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);

// Writes all of `bytes` before `deadline`.
WriteStatus writeAllNow(int fd, std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace devices
