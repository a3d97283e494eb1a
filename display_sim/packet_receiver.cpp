/*
 * Cuts a byte stream into fixed-size row packets, dropping bytes from the front until the rest
 * could begin a magic; a partial packet waits in pending_ between calls.
 */
#include "display_sim/packet_receiver.h"

#include <algorithm>

namespace display_sim {
namespace {

// True while the bytes received so far could still be the start of a magic.
bool couldStartMagic(const std::vector<std::uint8_t>& pending) {
    const std::size_t checked = std::min(pending.size(), common::kRowMagic.size());
    for (std::size_t i = 0; i < checked; ++i) {
        if (pending[i] != static_cast<std::uint8_t>(common::kRowMagic[i])) return false;
    }
    return true;
}

}  // namespace

void PacketReceiver::dropFirstByte() {
    // A run of garbage counts as one badMagic however many strayBytes it holds: 3 wrong bytes in a
    // row add 1 and 3. A completed packet or a close ends the run.
    if (!inGarbage_) ++faults_.badMagic;
    inGarbage_ = true;
    ++faults_.strayBytes;
    pending_.erase(pending_.begin());
}

std::vector<common::RowPacketBytes> PacketReceiver::feed(std::span<const std::uint8_t> bytes) {
    std::vector<common::RowPacketBytes> completed;
    for (const std::uint8_t byte : bytes) {
        pending_.push_back(byte);
        while (!pending_.empty() && !couldStartMagic(pending_)) dropFirstByte();
        if (pending_.size() == common::kRowPacketSize) {
            common::RowPacketBytes packet{};
            std::copy(pending_.begin(), pending_.end(), packet.begin());
            completed.push_back(packet);
            pending_.clear();
            inGarbage_ = false;
        }
    }
    return completed;
}

bool PacketReceiver::hostClosed() {
    inGarbage_ = false;
    // feed() leaves only a possible packet start in pending_, so leftovers mean a packet cut
    // short.
    if (pending_.empty()) return false;
    pending_.clear();
    ++faults_.cutShort;
    return true;
}

}  // namespace display_sim
