// The packets a simulator run has received, as its observers see them.
//
// A show of a few hours brings hundreds of thousands of packets, so by
// default only the most recent ones are kept (a window of `window` packets)
// beside the running total; a test or a measurement that reads back the whole
// run asks for every packet (keepAll).
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "display_sim/device_model.h"

namespace display_sim {

class PacketLog {
public:
    static constexpr std::size_t kDefaultWindow = 1024;

    explicit PacketLog(bool keepAll, std::size_t window = kDefaultWindow);

    void add(const ReceivedPacket& packet);
    // The packets kept, oldest first (every packet with keepAll).
    [[nodiscard]] std::vector<ReceivedPacket> kept() const;
    // Every packet received, kept or not.
    [[nodiscard]] std::size_t total() const noexcept { return total_; }

private:
    bool keepAll_;
    std::size_t window_;
    std::size_t total_ = 0;
    std::deque<ReceivedPacket> packets_;
};

}  // namespace display_sim
