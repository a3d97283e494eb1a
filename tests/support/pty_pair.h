// Helpers for tests that drive the serial layer through a real pseudo-terminal.
//
// PtyPair opens a pty pair: the test plays the device on the master side, the
// code under test opens the slave through a name in a fresh state directory
// (TempStateDir exported to the test's process). A new pty starts "cooked"
// (echo, canonical input, CR/LF mapping, signals, XON/XOFF, HUPCL), which is
// exactly what the raw set-up must undo.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/posix_io.h"
#include "tests/support/wait.h"

namespace test_support {

class PtyPair {
public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        if (const char* name = ::ptsname(master_)) slavePath_ = name;
    }
    ~PtyPair() { closeMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    [[nodiscard]] bool ready() const { return master_ >= 0 && !slavePath_.empty(); }
    [[nodiscard]] int master() const { return master_; }
    [[nodiscard]] const std::string& slavePath() const { return slavePath_; }

    // Hangs the line up, as an unplugged adapter does.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    bool send(std::span<const std::uint8_t> bytes) const {
        return platform::writeAll(master_, bytes);
    }

    // Reads until `count` bytes have arrived or kDefaultWaitLimit passed; returns what arrived.
    [[nodiscard]] std::vector<std::uint8_t> receive(std::size_t count) const {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + kDefaultWaitLimit;
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd watch{master_, POLLIN, 0};
            if (::poll(&watch, 1, 100) <= 0 || (watch.revents & POLLIN) == 0) continue;
            std::uint8_t chunk[512];
            const std::size_t wanted = std::min(sizeof chunk, count - bytes.size());
            const ssize_t got = ::read(master_, chunk, wanted);
            if (got <= 0) continue;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

// A descriptor of our own on the slave, to inspect or preset the line.
class SlaveHandle {
public:
    explicit SlaveHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~SlaveHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    SlaveHandle(const SlaveHandle&) = delete;
    SlaveHandle& operator=(const SlaveHandle&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace test_support
