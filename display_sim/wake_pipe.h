// A pipe whose read end wakes the simulator's worker from ppoll: an API thread
// writes a byte, the worker drains them all before it looks at its mailbox.
#pragma once

#include <array>

namespace display_sim {

class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    [[nodiscard]] bool valid() const noexcept { return fds_[0] >= 0; }
    // errno of a failed set-up, else 0.
    [[nodiscard]] int error() const noexcept { return error_; }
    [[nodiscard]] int readFd() const noexcept { return fds_[0]; }
    void wake() const;
    void drain() const;

private:
    std::array<int, 2> fds_{-1, -1};
    int error_ = 0;
};

}  // namespace display_sim
