// Standard output on POSIX. Descriptor 1 stays blocking as the parent left it
// (it is shared with the parent). A writer must still never be stuck where the
// way out cannot set it free, yet a poll() before every line would cost a
// system call per line while the reader keeps up. So how a line goes out is
// decided once, by what standard output is:
// - a pipe, a FIFO or a terminal: opened again through /proc/self/fd/1 as a
//   description of its own, non-blocking (the parent's stays as it was). A
//   line is written at once; only when the reader has fallen behind (EAGAIN)
//   does the writer wait with poll() beside a wake-up pipe.
// - a socket (a service's journal stream): sent with MSG_DONTWAIT, the same
//   way, without touching the descriptor's flags.
// - a regular file or /dev/null: written at once; it takes every byte.
// - anything else, or a reopen that fails (a pipe whose reader has already
//   gone, a terminal someone holds exclusively): descriptor 1 itself, with a
//   poll() before each write, as it must then be.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "platform/console_output_backend.h"

namespace platform::console_backend {
namespace {

constexpr unsigned kMemoryDeviceMajor = 1;  // /dev/null is 1:3
constexpr unsigned kNullMinor = 3;

enum class Way {
    ownDescriptor,  // a non-blocking description of its own: write, poll only on EAGAIN
    socket,         // send with MSG_DONTWAIT, poll only on EAGAIN
    takesAll,       // a regular file or /dev/null: write at once
    pollFirst,      // descriptor 1, poll before each write
};

struct Target {
    Way way = Way::pollFirst;
    int fd = STDOUT_FILENO;
};

Target chooseTarget() {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0) return {};
    if (S_ISREG(info.st_mode) ||
        (S_ISCHR(info.st_mode) && major(info.st_rdev) == kMemoryDeviceMajor && minor(info.st_rdev) == kNullMinor)) {
        return {Way::takesAll, STDOUT_FILENO};
    }
    if (S_ISSOCK(info.st_mode)) return {Way::socket, STDOUT_FILENO};
    termios settings{};
    const bool terminal = S_ISCHR(info.st_mode) && ::tcgetattr(STDOUT_FILENO, &settings) == 0;
    if (!S_ISFIFO(info.st_mode) && !terminal) return {};
    const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return {};
    // Only if it is the very file descriptor 1 writes to.
    struct stat ownInfo {};
    if (::fstat(own, &ownInfo) != 0 || ownInfo.st_dev != info.st_dev || ownInfo.st_ino != info.st_ino ||
        ownInfo.st_rdev != info.st_rdev) {
        ::close(own);
        return {};
    }
    return {Way::ownDescriptor, own};
}

struct Console {
    Console() noexcept {
        if (::pipe2(wakeEnds.data(), O_CLOEXEC | O_NONBLOCK) != 0) wakeEnds = {-1, -1};
    }
    std::array<int, 2> wakeEnds{};
    std::atomic<bool> abandoned{false};
};

Console& console() {
    // Never destroyed: writers may wait on it while main's statics go.
    static auto* instance = new Console;
    return *instance;
}

// Decided at the first line: what standard output is does not change under a
// running program (nothing here replaces descriptor 1).
const Target& target() {
    static const Target chosen = chooseTarget();
    return chosen;
}

ssize_t writeOnce(const Target& to, std::string_view text) {
    if (to.way == Way::socket) return ::send(to.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(to.fd, text.data(), text.size());
}

enum class Wait { ready, woken, abandoned };

// Waits until the reader takes bytes again, or the way out wakes the writer.
// After abandon() it does not wait at all.
Wait waitForReader(const Target& to, Console& state) {
    for (;;) {
        const bool abandoned = state.abandoned.load();
        std::array<pollfd, 2> watch{pollfd{to.fd, POLLOUT, 0}, pollfd{state.wakeEnds[0], POLLIN, 0}};
        const int ready = ::poll(watch.data(), abandoned ? 1 : 2, abandoned ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || (!abandoned && watch[1].revents != 0)) return abandoned ? Wait::abandoned : Wait::woken;
        return Wait::ready;
    }
}

}  // namespace

Written writeStandardOutput(std::string_view text) {
    Console& state = console();
    const Target& to = target();
    // Descriptor 1 itself blocks: there the writer must ask before it writes.
    // Everywhere else it writes first and asks only once the reader is behind.
    bool askFirst = to.way == Way::pollFirst;
    while (!text.empty()) {
        if (askFirst) {
            const Wait waited = waitForReader(to, state);
            if (waited == Wait::abandoned) return Written::dropped;
            if (waited == Wait::woken) continue;  // look again, taking only what goes at once
        }
        const ssize_t count = writeOnce(to, text);
        if (count > 0) {
            text.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            askFirst = true;  // the reader is behind: wait for it, or for the way out
            continue;
        }
        return count < 0 && errno == EPIPE ? Written::closed : Written::dropped;
    }
    return Written::all;
}

void abandon() noexcept {
    Console& state = console();
    if (state.abandoned.exchange(true)) return;
    const char byte = 1;
    // The byte stays in the pipe, so every later poll wakes at once too.
    [[maybe_unused]] const ssize_t ignored = ::write(state.wakeEnds[1], &byte, 1);
}

}  // namespace platform::console_backend
