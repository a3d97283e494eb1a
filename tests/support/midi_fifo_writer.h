// The writing end of a midi<n> FIFO in the state directory, for tests that
// play MIDI into the bridge. It connects once the bridge reads the FIFO, and
// then writes blocking, so that a flood waits for the bridge instead of
// failing when the FIFO is full.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>

#include "platform/posix_io.h"
#include "tests/support/wait.h"

namespace test_support {

class MidiFifoWriter {
public:
    MidiFifoWriter() = default;
    MidiFifoWriter(const MidiFifoWriter&) = delete;
    MidiFifoWriter& operator=(const MidiFifoWriter&) = delete;
    ~MidiFifoWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connect(const std::filesystem::path& fifo) {
        // A non-blocking open for writing succeeds only once a reader has the FIFO open.
        const bool opened = waitUntil([&] {
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd_ >= 0;
        });
        const int flags = opened ? ::fcntl(fd_, F_GETFL) : -1;
        return flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }

    bool send(std::span<const std::uint8_t> bytes) const { return platform::writeAll(fd_, bytes); }
    bool send(std::initializer_list<std::uint8_t> bytes) const { return send(std::span(bytes.begin(), bytes.size())); }

private:
    int fd_ = -1;
};

}  // namespace test_support
