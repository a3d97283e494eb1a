// Windows serial ports: CreateFile on \\.\COMn.
//
// A comm handle opened with no sharing is exclusive by nature: while one
// program holds the port, every other open fails with ERROR_ACCESS_DENIED,
// which is what the two programs' turn-taking relies on. The channel is made
// raw through the port's DCB (binary, no parity checking, no software flow
// control, no error-character replacement, no null stripping) while the speed,
// byte size, parity and stop bits stay as the system holds them. Reads are
// bounded through SetCommTimeouts; a failing ReadFile/WriteFile on an open
// handle means the device went away (an unplugged USB adapter), never a
// missing byte.
#include "devices/serial.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/console_output.h"

namespace devices {
namespace {

// A device that takes nothing for this long is treated as gone: a write must
// not hang for ever on stuck flow control.
constexpr DWORD kWriteTimeoutMs = 1000;

HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::string systemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message + " (error " + std::to_string(code) + ")";
}

void storeError(std::string* error, const std::string& path, const char* what, DWORD code) {
    if (error != nullptr) *error = "Cannot " + std::string(what) + " " + path + " - " + systemMessage(code);
}

// The Windows form of a raw channel; the line settings themselves are kept.
bool makeRaw(HANDLE handle) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handle, &dcb) == FALSE) return false;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // A framing or overrun error must not stall every later read and write
    // until someone calls ClearCommError.
    dcb.fAbortOnError = FALSE;
    return SetCommState(handle, &dcb) != FALSE;
}

// "Return at once if a byte is there, else wait up to `timeout` for one."
bool setReadTimeout(HANDLE handle, std::chrono::milliseconds timeout) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    const auto ms = std::clamp<long long>(timeout.count(), 0, MAXDWORD - 1);
    if (ms > 0) {
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    }
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    return SetCommTimeouts(handle, &timeouts) != FALSE;
}

}  // namespace

std::string resolvePortPath(std::string_view name, [[maybe_unused]] const std::filesystem::path& stateDir) {
    // A path is used as it stands; a bare name goes through the device
    // namespace, without which COM10 and above cannot be opened.
    if (name.find_first_of("/\\") != std::string_view::npos) return std::string(name);
    return "\\\\.\\" + std::string(name);
}

// Windows opens a port exclusively or not at all: nothing is ever kept busy.
void BusyPort::reset() noexcept {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

std::optional<SerialPort> SerialPort::open(std::string_view name, std::string* error, bool* busy, BusyPort*) {
    const std::string path = resolvePortPath(name, {});
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (busy != nullptr) *busy = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
    if (handle == INVALID_HANDLE_VALUE) {
        storeError(error, path, "open", GetLastError());
        return std::nullopt;
    }
    SerialPort port(reinterpret_cast<std::intptr_t>(handle));
    if (!makeRaw(handle)) {
        storeError(error, path, "set up", GetLastError());
        return std::nullopt;
    }
    if (!setReadTimeout(handle, kReadTimeout)) {
        storeError(error, path, "set time-outs on", GetLastError());
        return std::nullopt;
    }
    return port;
}

void SerialPort::discardAndClose() noexcept {
    if (handle_ != kNoHandle) PurgeComm(asHandle(handle_), PURGE_TXCLEAR);
    closeNow();
}

CloseResult SerialPort::closeNow() noexcept {
    if (handle_ != kNoHandle) {
        CloseHandle(asHandle(handle_));
        handle_ = kNoHandle;
    }
    return CloseResult::delivered;
}

ChunkRead SerialPort::readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    if (handle_ == kNoHandle) return ChunkRead{ReadStatus::deviceGone, 0};
    if (buffer.empty()) return ChunkRead{ReadStatus::timeout, 0};
    HANDLE handle = asHandle(handle_);
    // Every failure of an open comm handle (ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND,
    // ERROR_OPERATION_ABORTED, ERROR_DEVICE_NOT_CONNECTED, ...) means the device
    // is no longer usable; reporting it as "no byte" would make the caller spin.
    if (!setReadTimeout(handle, timeout)) return ChunkRead{ReadStatus::deviceGone, 0};
    platform::flushHeldOutput();  // the read may wait: no line is held back meanwhile
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (ReadFile(handle, buffer.data(), wanted, &got, nullptr) == FALSE) return ChunkRead{ReadStatus::deviceGone, 0};
    if (got == 0) return ChunkRead{ReadStatus::timeout, 0};
    return ChunkRead{ReadStatus::byte, got};
}

WriteStatus SerialPort::writeAll(std::span<const std::uint8_t> bytes) {
    if (handle_ == kNoHandle) return WriteStatus::deviceGone;
    HANDLE handle = asHandle(handle_);
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        // A write that moves nothing within the write time-out is a device
        // that takes nothing any more: the same as one that went away.
        if (WriteFile(handle, bytes.data(), chunk, &written, nullptr) == FALSE || written == 0) {
            return written == 0 ? WriteStatus::stuck : WriteStatus::deviceGone;
        }
        bytes = bytes.subspan(written);
    }
    return WriteStatus::written;
}

}  // namespace devices
