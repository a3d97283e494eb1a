// The serial ports this process has open, for the way out after a signal.
//
// How it works (POSIX): every descriptor that took TIOCEXCL is recorded, in
// one step with the flag, in a registry that is never destroyed (the signal
// thread may use it while main's statics go), with what it is in the middle
// of: a read (a byte read means its packet may follow) or a write. On the way
// out (releaseOpenPortsForExit) the registry waits a bounded time for an ACK
// already read to get its packet, then drains, un-flags and unlocks every
// port; from then on a thread that begins anything on a port waits here for
// the process to end. Windows leaves no exclusivity behind a closed handle:
// releaseOpenPortsForExit does nothing there, and the registry is POSIX only.
#pragma once

#include <chrono>

namespace devices {

// How long the way out waits for a packet whose ACK was already read.
inline constexpr std::chrono::milliseconds kExitAnswerLimit{1500};

// Called on the way out after a termination signal: waits up to `answerLimit`
// for a packet whose ACK was already read, lets each port's queued output
// drain for at most its time on the line plus half a second (what is left is
// discarded), then clears exclusivity (on a pseudo-terminal TIOCEXCL outlives
// the process and would lock out every later open but root's) and drops the
// lock. The descriptors are not closed: another thread may still be inside a
// read or poll on one, and a number closed under it could be reused; the
// kernel closes them as the process ends, with nothing left to drain.
// Afterwards no thread starts anything on a port again: they wait for the
// process to end.
void releaseOpenPortsForExit(std::chrono::milliseconds answerLimit = kExitAnswerLimit) noexcept;

// The registry (POSIX only), for serial_posix.cpp:

// Takes TIOCEXCL on `fd` and records it; 0, or the system's error number.
int takeExclusiveRegistered(int fd);
// Releases exclusivity and forgets `fd`, before the caller closes it.
void releaseAndUnregister(int fd) noexcept;

// Around each read and write of a registered port.
void beginReading(int fd);
void endReading(int fd, bool gotByte);
void beginWriting(int fd);
void endWriting(int fd);

}  // namespace devices
