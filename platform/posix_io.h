// The loops every POSIX read and write needs, in one place: a call that a
// signal interrupts (EINTR) is made again, and a whole write goes on after a
// short one. POSIX only: include it from *_posix.cpp files and from tools and
// tests that are POSIX only already.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// read(2), made again while a signal interrupts it; otherwise its result and
// errno as they are (so EAGAIN on a non-blocking descriptor shows as -1).
inline ssize_t readRetrying(int fd, void* buffer, std::size_t size) {
    ssize_t count = 0;
    do {
        count = ::read(fd, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

// write(2), made again while a signal interrupts it; a short write is
// returned as it is.
inline ssize_t writeRetrying(int fd, const void* bytes, std::size_t size) {
    ssize_t count = 0;
    do {
        count = ::write(fd, bytes, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

// Every byte, through short writes and signals, on a blocking descriptor.
// False on the first error, with errno telling which.
inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = writeRetrying(fd, bytes.data(), bytes.size());
        if (written < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

inline bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    return writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform
