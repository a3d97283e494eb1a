// The host's end of a port, for tests that play the host themselves.
//
// HostPort opens a port path (typically the display simulator's published
// link <state dir>/COM3) the way a host program does: read/write, no
// controlling terminal, and then raw (cfmakeraw, no flushing). It reads with a
// time-out and tells a hang-up (the device went away) from silence. It takes no
// lock, so it can sit beside a program under test only where the test wants
// that. Closing happens in the destructor or through close().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace test_support {

enum class HostRead { data, timeout, hangUp };

class HostPort {
public:
    // nullopt (and `error` filled) when the path cannot be opened or made raw.
    static std::optional<HostPort> open(const std::filesystem::path& path, std::string* error = nullptr);

    HostPort(HostPort&& other) noexcept;
    HostPort& operator=(HostPort&& other) noexcept;
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;
    ~HostPort();

    // Writes all bytes; false on error.
    bool write(std::span<const std::uint8_t> bytes);
    // Reads exactly `count` bytes, waiting at most `limit` in all. Returns
    // HostRead::data with all bytes in `out`, or timeout/hangUp with what had
    // arrived so far in `out`.
    HostRead readExactly(std::size_t count, std::vector<std::uint8_t>& out,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads whatever arrives within `window` (absence checks: a bounded
    // observation window). Stops early on hang-up.
    std::vector<std::uint8_t> readFor(std::chrono::milliseconds window);

    void close() noexcept;
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    explicit HostPort(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace test_support
