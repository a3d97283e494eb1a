// The serial ports this process has open, for the way out after a signal.
//
// How it works: every descriptor that took TIOCEXCL is recorded, in one step
// with the flag, in a registry that is never destroyed (the signal thread may
// use it while main's statics go), with what it is in the middle of: a read
// (a byte read means its packet may follow) or a write. On the way out
// (releaseOpenPortsForExit, serial.h) the registry waits a bounded time for an
// ACK already read to get its packet, then drains, un-flags and unlocks every
// port; from then on a thread that begins anything on a port waits here for
// the process to end.
#pragma once

namespace platform {

// Takes TIOCEXCL on `fd` and records it; 0, or the system's error number.
int takeExclusiveRegistered(int fd);
// Releases exclusivity and forgets `fd`, before the caller closes it.
void releaseAndUnregister(int fd) noexcept;

// Around each read and write of a registered port.
void beginReading(int fd);
void endReading(int fd, bool gotByte);
void beginWriting(int fd);
void endWriting(int fd);

}  // namespace platform
