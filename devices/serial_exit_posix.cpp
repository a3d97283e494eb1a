// The exit registry of serial_exit.h: a map of descriptors
// under one mutex, a condition variable the way out waits on, TIOCEXCL and
// TIOCNXCL, flock.
#include "devices/serial_exit.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "devices/output_drain.h"
#include "devices/serial_line_io_posix.h"

namespace devices {
namespace {

// The descriptors this process has open as serial ports, and what each is in
// the middle of, so that the way out after a signal can let an ACK already
// read get its packet and then release every port; once it has begun, no
// thread starts anything new on a port.
struct PortActivity {
    bool answerDue = false;  // a byte was read; its packet may follow
    bool writing = false;
};

struct OpenPortRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, PortActivity> ports;
    bool leaving = false;
};

OpenPortRegistry& openPorts() {
    // Never destroyed: the signal thread may use it while main's statics go.
    static auto* registry = new OpenPortRegistry;
    return *registry;
}

// Once the process is on its way out, the thread that wanted the port waits
// here until the process ends.
void waitForTheEnd(std::unique_lock<std::mutex>& lock) {
    for (;;) openPorts().changed.wait(lock);
}

}  // namespace

// Takes TIOCEXCL and records the descriptor in one step, so that the way out
// either sees the flag or the open never sets it.
int takeExclusiveRegistered(int fd) {
    OpenPortRegistry& registry = openPorts();
    const std::lock_guard lock(registry.mutex);
    if (registry.leaving) return EINTR;
    if (::ioctl(fd, TIOCEXCL) != 0) return errno;
    registry.ports[fd] = {};
    return 0;
}

// Releases exclusivity and forgets the descriptor in one step under the lock,
// so the signal thread never touches a descriptor number after it was closed
// (and possibly reused for something else).
void releaseAndUnregister(int fd) noexcept {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    if (registry.leaving) {
        // Nothing is due on a port given up: the way out need not wait for it.
        if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second = {};
        registry.changed.notify_all();
        waitForTheEnd(lock);
    }
    ::ioctl(fd, TIOCNXCL);
    registry.ports.erase(fd);
    registry.changed.notify_all();
}

// Marks the start of a read (nothing is due any more) or of a write (allowed
// on the way out only when it answers a byte already read).
void beginReading(int fd) {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second.answerDue = false;
    registry.changed.notify_all();
    if (registry.leaving) waitForTheEnd(lock);
}

void endReading(int fd, bool gotByte) {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    if (registry.leaving) waitForTheEnd(lock);  // read after the signal: not answered
    if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second.answerDue = gotByte;
}

void beginWriting(int fd) {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    const auto found = registry.ports.find(fd);
    if (registry.leaving && (found == registry.ports.end() || !found->second.answerDue)) waitForTheEnd(lock);
    if (found != registry.ports.end()) found->second.writing = true;
}

void endWriting(int fd) {
    OpenPortRegistry& registry = openPorts();
    const std::lock_guard lock(registry.mutex);
    if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second = {};
    registry.changed.notify_all();
}

void releaseOpenPortsForExit(std::chrono::milliseconds answerLimit) noexcept {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    registry.leaving = true;
    // An ACK already read gets its packet; that write has its own deadline.
    registry.changed.wait_for(lock, answerLimit, [&registry] {
        return std::none_of(registry.ports.begin(), registry.ports.end(), [](const auto& entry) {
            return entry.second.answerDue || entry.second.writing;
        });
    });
    // The descriptors stay open for the kernel to close as the process ends:
    // another thread may still be inside poll() or read() on one, and closing
    // it under that thread would let the number be reused beneath it. With the
    // output flushed, that last close has nothing to wait for.
    for (const auto& [fd, activity] : registry.ports) {
        if (outputStillQueued(fd, 0, kExitLineGrace)) ::tcflush(fd, TCOFLUSH);
        ::ioctl(fd, TIOCNXCL);
        ::flock(fd, LOCK_UN);
    }
    registry.ports.clear();
}

}  // namespace devices
