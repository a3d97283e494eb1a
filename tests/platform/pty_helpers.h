// Helpers for tests that drive the serial layer through a real pseudo-terminal.
//
// PseudoTerminal opens a pty pair: the test plays the device on the master
// side, the code under test opens the slave through a name in a fresh state
// directory (ScopedStateDir, which points TESSALINE_DIR at it for the test's
// lifetime). A new pty starts "cooked" (echo, canonical input, CR/LF mapping,
// signals, XON/XOFF, HUPCL), which is exactly what the raw set-up must undo.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace pty_test {

inline constexpr std::chrono::milliseconds kEventLimit{15000};

// Polls `condition` until it holds or kEventLimit passes; never a fixed sleep.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds limit = kEventLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A private temporary directory, exported as TESSALINE_DIR while it lives.
class ScopedStateDir {
public:
    ScopedStateDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-serial-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        if (const char* previous = std::getenv("TESSALINE_DIR")) previous_ = previous;
        ::setenv("TESSALINE_DIR", path_.c_str(), 1);
    }
    ~ScopedStateDir() {
        if (previous_) {
            ::setenv("TESSALINE_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TESSALINE_DIR");
        }
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScopedStateDir(const ScopedStateDir&) = delete;
    ScopedStateDir& operator=(const ScopedStateDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path entry(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        if (const char* name = ::ptsname(master_)) slavePath_ = name;
    }
    ~PseudoTerminal() { closeMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    [[nodiscard]] bool ready() const { return master_ >= 0 && !slavePath_.empty(); }
    [[nodiscard]] int master() const { return master_; }
    [[nodiscard]] const std::string& slavePath() const { return slavePath_; }

    // Hangs the line up, as an unplugged adapter does.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    bool send(std::span<const std::uint8_t> bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Reads until `count` bytes have arrived or kEventLimit passed; returns what arrived.
    [[nodiscard]] std::vector<std::uint8_t> receive(std::size_t count) const {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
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

}  // namespace pty_test
