#include "devices/serial_line_io_posix.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "devices/output_drain.h"
#include "devices/serial_speed_posix.h"
#include "platform/console_output.h"

namespace devices {
namespace {

// The tty driver's output queue (TIOCOUTQ), as the drain sees it.
class TtyOutputQueue final : public OutputQueue {
public:
    explicit TtyOutputQueue(int fd) noexcept : fd_(fd) {}
    std::optional<std::size_t> queuedBytes() noexcept override {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return std::nullopt;
        return static_cast<std::size_t>(std::max(queued, 0));
    }
    std::chrono::steady_clock::time_point now() noexcept override { return std::chrono::steady_clock::now(); }
    void pause(std::chrono::microseconds length) noexcept override {
        platform::flushHeldOutput();
        std::this_thread::sleep_for(length);
    }

private:
    int fd_;
};

}  // namespace

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000'000));
}

bool outputStillQueued(int fd, unsigned long baud, std::chrono::milliseconds grace) noexcept {
    termios settings{};
    if (baud == 0 && ::tcgetattr(fd, &settings) == 0) baud = baudOf(::cfgetospeed(&settings));
    TtyOutputQueue queue(fd);
    return outputStillQueuedAfterDrain(queue, baud, grace);
}

ChunkRead readSomeNow(int fd, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A byte already there (the device answered at once) is taken without a
    // poll; anything else goes the waiting road below, lines written first.
    if (const ssize_t count = ::read(fd, buffer.data(), buffer.size()); count > 0) {
        return {ReadStatus::byte, static_cast<std::size_t>(count)};
    }
    platform::flushHeldOutput();
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, remainingMilliseconds(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {ReadStatus::deviceGone, 0};
        }
        if (ready == 0) return {ReadStatus::timeout, 0};
        // Data still buffered is delivered even when the line has hung up.
        if ((watch.revents & POLLIN) != 0) {
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count > 0) return {ReadStatus::byte, static_cast<std::size_t>(count)};
            if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // Readable yet nothing to read, or EIO: a hung-up line answers every
            // read at once, so calling this a missing byte would spin.
            return {ReadStatus::deviceGone, 0};
        }
        return {ReadStatus::deviceGone, 0};  // POLLHUP, POLLERR or POLLNVAL
    }
}

WriteStatus writeAllNow(int fd, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            platform::flushHeldOutput();
            pollfd watch{fd, POLLOUT, 0};
            const int ready = ::poll(&watch, 1, remainingMilliseconds(deadline));
            if (ready < 0 && errno != EINTR) return WriteStatus::deviceGone;
            if (ready == 0) return WriteStatus::stuck;  // the line took nothing more in time
            if ((watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return WriteStatus::deviceGone;
            continue;
        }
        return WriteStatus::deviceGone;  // EIO after an unplug, hang-up, ...
    }
    return WriteStatus::written;
}

}  // namespace devices
