/*
 * Counts every packet added, but unless all are to be kept drops the oldest once the window, at
 * least 1 packet, is exceeded.
 */
#include "display_sim/packet_log.h"

#include <algorithm>

namespace display_sim {

PacketLog::PacketLog(bool keepAll, std::size_t window) : keepAll_(keepAll), window_(std::max<std::size_t>(window, 1)) {}

void PacketLog::add(const ReceivedPacket& packet) {
    ++total_;
    packets_.push_back(packet);
    if (!keepAll_ && packets_.size() > window_) packets_.pop_front();
}

std::vector<ReceivedPacket> PacketLog::kept() const { return {packets_.begin(), packets_.end()}; }

}  // namespace display_sim
