/*
 * Opens a terminal path as a raw byte channel and moves bytes over it against a deadline. One
 * descriptor carries all the state: open() hands it to a HostPort, moves pass it on and leave -1
 * behind, and close() gives it up. Both read methods loop over poll and a short read, recomputing
 * the time left on each pass, so bytes trickling in cannot extend the total wait.
 */
#include "tests/support/host_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix_io.h"

namespace test_support {

std::optional<HostPort> HostPort::open(const std::filesystem::path& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        // The message is built before close(), which could overwrite errno.
        if (error) *error = "not a terminal: " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        if (error) *error = "cannot make " + path.string() + " raw: " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    return HostPort(fd);
}

HostPort::HostPort(HostPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HostPort& HostPort::operator=(HostPort&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten; the self-check above keeps
        // a self-move from closing the port.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HostPort::~HostPort() { close(); }

void HostPort::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second close(), such as the destructor's after an explicit one, does
    // nothing.
    fd_ = -1;
}

bool HostPort::write(std::span<const std::uint8_t> bytes) { return platform::writeAll(fd_, bytes); }

HostRead HostPort::readExactly(std::size_t count, std::vector<std::uint8_t>& out, std::chrono::milliseconds limit) {
    out.clear();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever. Less than a millisecond left truncates
        // to 0 and counts as expired.
        if (left.count() <= 0) return HostRead::timeout;
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return HostRead::timeout;
        if (ready < 0) return HostRead::hangUp;
        std::uint8_t buffer[64];
        // Never takes more than asked, so later bytes stay queued for the next read: a count of
        // 100 allows at most 64, then the remaining 36.
        const std::size_t want = std::min(sizeof buffer, count - out.size());
        const ssize_t got = platform::readRetrying(fd_, buffer, want);
        // After a hang-up a read returns 0 or EIO at once.
        if (got <= 0) return HostRead::hangUp;
        out.insert(out.end(), buffer, buffer + got);
    }
    return HostRead::data;
}

std::vector<std::uint8_t> HostPort::readFor(std::chrono::milliseconds window) {
    std::vector<std::uint8_t> received;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Silence and a poll failure both end the window with what has arrived so far.
        if (ready <= 0) break;
        std::uint8_t buffer[64];
        const ssize_t got = platform::readRetrying(fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        received.insert(received.end(), buffer, buffer + got);
    }
    return received;
}

}  // namespace test_support
