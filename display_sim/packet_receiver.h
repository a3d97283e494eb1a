// The simulator's packet decoder: bytes from the host in, row packets out.
//
// A pure state machine, no I/O. Every packet is 56 bytes starting with the
// magic "KZRW". At a packet boundary, bytes that cannot begin the magic are
// thrown away one at a time until the magic is found again (resynchronising
// on garbage): each thrown-away byte is a stray byte, and each run of them is
// one bad-magic fault. When the host lets go of the port in the middle of a
// packet, the partial packet is discarded and counted as cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/row_packet.h"

namespace display_sim {

struct FaultCounts {
    std::size_t badMagic = 0;    // runs of bytes at a packet boundary that did not start with "KZRW"
    std::size_t cutShort = 0;    // packets the host left unfinished when it closed the port
    std::size_t strayBytes = 0;  // bytes thrown away while looking for the magic

    friend bool operator==(const FaultCounts&, const FaultCounts&) = default;
};

class PacketReceiver {
public:
    // Consumes `bytes` and returns the packets they completed, in order.
    std::vector<common::RowPacketBytes> feed(std::span<const std::uint8_t> bytes);
    // The host closed the port. Returns true when a partial packet was
    // discarded (a cut-short fault).
    bool hostClosed();

    [[nodiscard]] const FaultCounts& faults() const noexcept { return faults_; }
    // Bytes of the packet being received (0 at a packet boundary).
    [[nodiscard]] std::size_t pendingBytes() const noexcept { return pending_.size(); }

private:
    void dropFirstByte();

    std::vector<std::uint8_t> pending_;
    bool inGarbage_ = false;
    FaultCounts faults_;
};

}  // namespace display_sim
