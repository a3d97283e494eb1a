#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/small_file.h"

namespace platform {

std::optional<FileStart> readFileStart(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in place of the file reads as empty instead of
    // holding the program until somebody writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileStart start;
    ssize_t count = 0;
    do {
        count = ::read(fd, start.bytes.data(), start.bytes.size());
    } while (count < 0 && errno == EINTR);
    ::close(fd);
    // A file is read in one call: a short read means its end was reached.
    start.size = count > 0 ? static_cast<std::size_t>(count) : 0;
    return start;
}

}  // namespace platform
