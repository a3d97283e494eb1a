// Serial port access for both programs.
//
// Principles of operation
// - A port is named the way operators name it ("COM3", "ttyUSB0") or by a path.
//   resolvePortPath() turns the name into what is opened: a name containing '/'
//   is used as it stands; otherwise <state directory>/<name> wins whenever that
//   entry exists (even a dangling link: the adapter is then unplugged and the
//   caller waits for it); otherwise COMn is /dev/ttyS<n-1> and any other bare
//   name is /dev/<name>. On Windows the name is opened as \\.\<name>.
// - open() takes the port for exclusive use (flock and TIOCEXCL on POSIX), makes
//   the channel raw without flushing what was already received and without
//   touching the line speed, and clears HUPCL so that closing does not drop DTR.
//   If <state directory>/<name>.speed exists, the speed it holds is applied
//   (a plain integer such as 115200; any other content is a failed open).
//   A port someone else holds is a failed open; so is a path that is not a tty.
// - Reads are bounded: readByte() waits at most `timeout` and then reports
//   ReadStatus::timeout. A device that went away (unplugged adapter, hang-up,
//   EIO) is ReadStatus::deviceGone / WriteStatus::deviceGone, never a timeout,
//   so callers can go back to reopening instead of spinning.
// - writeAll() completes short writes and retries EINTR: a packet leaves whole.
//   It has a deadline: the bytes' time on the line at the port's speed plus a
//   second. A line that takes nothing for that long (flow control held off, a
//   wedged adapter) is WriteStatus::stuck.
// - close() and the destructor release exclusivity (TIOCNXCL), let queued
//   output drain for its time on the line at the port's speed plus a second
//   (devices/output_drain.h), discard what is still queued then, and close;
//   close() says whether anything had to be discarded. Nothing here prints to
//   stdout.
// - On the way out after a signal, releaseOpenPortsForExit() lets an ACK
//   already read get its packet, drains and releases every port (exclusivity
//   and lock given back) but leaves the descriptors open for the kernel to
//   close as the process ends; from then on any thread that uses a port waits
//   for the process to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "devices/serial_exit.h"
#include "devices/serial_status.h"

namespace devices {

inline constexpr std::chrono::milliseconds kReadTimeout{500};
// Pause between attempts of every open-retry loop.
inline constexpr std::chrono::milliseconds kRetryPause{10};

// The descriptor of an open that found the port locked by another program,
// kept so that the next attempt, while the entry still names the same device,
// only asks for the lock again instead of examining and opening the device
// anew: a program waiting for the other to let go then costs a sleep, a stat
// and a flock per attempt. It holds neither the lock nor the exclusive flag.
class BusyPort {
public:
    BusyPort() noexcept = default;
    BusyPort(BusyPort&& other) noexcept
        : handle_(std::exchange(other.handle_, kNone)),
          path_(std::move(other.path_)),
          device_(other.device_),
          pseudoTerminal_(other.pseudoTerminal_) {}
    BusyPort& operator=(BusyPort&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, kNone);
            path_ = std::move(other.path_);
            device_ = other.device_;
            pseudoTerminal_ = other.pseudoTerminal_;
        }
        return *this;
    }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    ~BusyPort() { reset(); }

    [[nodiscard]] bool kept() const noexcept { return handle_ != kNone; }
    // Closes the kept descriptor, if any.
    void reset() noexcept;

private:
    friend class SerialPort;
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
    std::string path_;              // the entry it was opened through
    std::uint64_t device_ = 0;      // the device's number (st_rdev)
    bool pseudoTerminal_ = false;
};

class SerialPort {
public:
    // Opens the named port. On failure returns nullopt and, when `error` is
    // given, stores a one-line explanation (resolved path and system reason),
    // e.g. "COM3 (/var/lib/tessaline/COM3): Device or resource busy". A port
    // another holder has (flock or TIOCEXCL) fails with "Device or resource busy".
    // `busy`, when given, says whether another holder has the port.
    // `waiting`, when given, keeps the descriptor of an open that found the
    // port locked, and the next call with it only asks for the lock again.
    static std::optional<SerialPort> open(std::string_view name, std::string* error = nullptr,
                                          bool* busy = nullptr, BusyPort* waiting = nullptr);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    ByteRead readByte(std::chrono::milliseconds timeout = kReadTimeout);
    // Reads between 1 and buffer.size() bytes, whatever has arrived.
    ChunkRead readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout = kReadTimeout);
    WriteStatus writeAll(std::span<const std::uint8_t> bytes);

    // Closes now; the port object is empty afterwards.
    CloseResult close() noexcept;
    // Throws away what is still queued (a stuck line) and closes at once.
    void discardAndClose() noexcept;

    // The native descriptor as a number, for messages that show it.
    [[nodiscard]] long long descriptorNumber() const noexcept;

private:
    // No handle: -1, which is also INVALID_HANDLE_VALUE as a number.
    static constexpr std::intptr_t kNoHandle = -1;
    explicit SerialPort(std::intptr_t handle, unsigned long baud = 0) noexcept : handle_(handle), baud_(baud) {}
    CloseResult closeNow() noexcept;
    [[nodiscard]] std::chrono::steady_clock::time_point writeDeadline(std::size_t count) const noexcept;
    std::intptr_t handle_;
    unsigned long baud_;  // line speed at open, 0 when unknown
};

// What open() would open for `name`, given the state directory.
std::string resolvePortPath(std::string_view name, const std::filesystem::path& stateDir);
}  // namespace devices
