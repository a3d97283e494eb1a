// What SerialPort is on every system: its move, its close, a one-byte read
// made of readSome. Each system's open, reads, writes and close of the handle
// itself are in serial_posix.cpp and serial_win32.cpp; the line's time at a
// speed, which bounds the POSIX writes and drains, is devices/output_drain.h.
#include "devices/serial.h"

#include <utility>

#include "devices/output_drain.h"

namespace devices {

SerialPort::SerialPort(SerialPort&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), baud_(other.baud_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        closeNow();
        handle_ = std::exchange(other.handle_, kNoHandle);
        baud_ = other.baud_;
    }
    return *this;
}

SerialPort::~SerialPort() { closeNow(); }

CloseResult SerialPort::close() noexcept { return closeNow(); }

ByteRead SerialPort::readByte(std::chrono::milliseconds timeout) {
    std::uint8_t value = 0;
    const ChunkRead chunk = readSome(std::span(&value, 1), timeout);
    return {chunk.status, chunk.status == ReadStatus::byte ? value : std::uint8_t{0}};
}

// A write may take the bytes' time on the line at the port's speed, plus a
// grace for the device and the driver.
std::chrono::steady_clock::time_point SerialPort::writeDeadline(std::size_t count) const noexcept {
    return std::chrono::steady_clock::now() + lineTime(count, baud_) + kLineGrace;
}

long long SerialPort::descriptorNumber() const noexcept { return static_cast<long long>(handle_); }

}  // namespace devices
