/*
 * Holds a pipe whose descriptors stay -1 on failure, so the destructor closes just real ones.
 */
#include "display_sim/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_io.h"

namespace display_sim {

WakePipe::WakePipe() {
    // O_NONBLOCK makes reading an empty pipe fail at once, which ends the loop in drain.
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = errno;
        fds_ = {-1, -1};
    }
}

WakePipe::~WakePipe() {
    for (const int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void WakePipe::wake() const {
    const char byte = 'w';
    [[maybe_unused]] const auto ignored = platform::writeRetrying(fds_[1], &byte, 1);
}

void WakePipe::drain() const {
    std::array<char, 64> bytes{};
    while (platform::readRetrying(fds_[0], bytes.data(), bytes.size()) > 0) {
    }
}

}  // namespace display_sim
