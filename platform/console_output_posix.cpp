// Standard output on POSIX: blocking as the parent left it; a writer waits for
// the reader with poll() beside a wake-up pipe, so that the way out can set it
// free without ever waiting for the reader itself.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "platform/console_output_backend.h"

namespace platform::console_backend {
namespace {

struct Waker {
    Waker() noexcept {
        if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) ends = {-1, -1};
    }
    std::array<int, 2> ends{};
    std::atomic<bool> abandoned{false};
};

Waker& waker() {
    // Never destroyed: writers may wait on it while main's statics go.
    static auto* instance = new Waker;
    return *instance;
}

}  // namespace

Written writeStandardOutput(std::string_view text) {
    Waker& wake = waker();
    while (!text.empty()) {
        const bool abandoned = wake.abandoned.load();
        std::array<pollfd, 2> watch{pollfd{STDOUT_FILENO, POLLOUT, 0}, pollfd{wake.ends[0], POLLIN, 0}};
        const int ready = ::poll(watch.data(), abandoned ? 1 : 2, abandoned ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || (!abandoned && watch[1].revents != 0)) {
            if (abandoned) return Written::dropped;
            continue;  // woken: look again, taking only what goes at once
        }
        const ssize_t count = ::write(STDOUT_FILENO, text.data(), text.size());
        if (count > 0) {
            text.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return count < 0 && errno == EPIPE ? Written::closed : Written::dropped;
    }
    return Written::all;
}

void abandon() noexcept {
    Waker& wake = waker();
    if (wake.abandoned.exchange(true)) return;
    const char byte = 1;
    // The byte stays in the pipe, so every later poll wakes at once too.
    [[maybe_unused]] const ssize_t ignored = ::write(wake.ends[1], &byte, 1);
}

}  // namespace platform::console_backend
