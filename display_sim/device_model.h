// The display controller's rules, as a state machine with no I/O and no clock
// of its own: timed host events in, timed writes out.
//
// How this works
// - The caller tells the device what the host did and when: it opened the
//   port (hostOpened), made the line raw (lineRaw), wrote bytes
//   (bytesArrived), closed the port (hostClosed); that the adapter was
//   unplugged or plugged in again (unplugged, pluggedIn); that the operator
//   changed the ACK behaviour (changeSettings). Every call carries the moment
//   it happened.
// - advance(now, write) lets time pass: every write due by `now` goes to
//   `write`, in order. A write the line refuses (returns nullopt) is lost, as
//   on a real line with no buffer, and an ACK lost that way is not
//   outstanding. nextDue() says when advance() next has something to do, for
//   a caller that sleeps in between.
// - ACK behaviour (AckMode):
//   handshake: when a host opens the port the device sends ACK (after
//     delay), and after each complete packet it sends the next ACK (after
//     delay) while the host still holds the port. At most one ACK is
//     outstanding: an ACK the host did not answer with a packet stays in the
//     port's input (the kernel keeps it across closes), so a later open gets
//     no second one. Should a host have read that ACK and gone away without
//     answering, the device repeats it after ackRepeat without a byte from
//     the host (a device waiting forever would need a power cycle).
//   periodic: an ACK every `every` while a host holds the port, the first
//     `delay` after the open, whatever the host sends.
//   silent: never an ACK.
//   `noise` bytes go out in the same write just before every ACK.
// - The first byte of each open waits until the host has made the line raw
//   (echo off), for at most kSettleLimit: before that the slave would echo it
//   back. A host that never makes the line raw gets its ACK late.
// - With lineBaud set, the device keeps the pace of a real serial line of that
//   speed (10 bits a byte): an ACK after a packet waits as long as the 56-byte
//   packet and the ACK (with its noise) take on the line, on top of the delay;
//   the first ACK of an open waits for the ACK's own line time, and for a
//   packet the line is still carrying.
// - Performance record: with `performance` set, once `afterPackets` packets
//   have arrived the device sends no further ACK; at the next open it sends the
//   8-byte record instead (in the given pieces, `pieceGap` apart) and nothing
//   else during that open. Afterwards it behaves as before.
// - Every byte from the host goes through a PacketReceiver: bytesArrived()
//   returns the packets completed and a line describing new faults.
// - unplugged()/pluggedIn(): device state (ACK outstanding, record pending)
//   starts afresh; packets and counts are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/row_packet.h"
#include "display_sim/packet_receiver.h"

namespace display_sim {

using DeviceClock = std::chrono::steady_clock;

enum class AckMode { handshake, periodic, silent };

struct PerformanceReply {
    common::performanceData record{};
    std::vector<std::size_t> pieces;  // sizes of the writes, in order; empty: all 8 bytes at once
    std::chrono::milliseconds pieceGap{5};
    std::size_t afterPackets = 15;  // the manual pattern's 15 rows
};

struct ReceivedPacket {
    std::size_t number = 0;  // 1 for the first packet of the run
    common::rowData row;
    common::RowPacketBytes bytes{};
    // The last ACK written before the packet was complete (epoch if none).
    DeviceClock::time_point ackSentAt{};
    // When the read that completed the packet returned.
    DeviceClock::time_point arrivedAt{};
};

// What the operator may change while the device runs.
struct AckSettings {
    AckMode mode = AckMode::handshake;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds every{20};  // periodic mode
    std::vector<std::uint8_t> noise;

    friend bool operator==(const AckSettings&, const AckSettings&) = default;
};

// Fixed for the device's life.
struct DeviceConfig {
    AckSettings settings;
    std::chrono::milliseconds ackRepeat{1000};  // handshake mode; 0: never repeat
    std::uint32_t lineBaud = 0;                 // 0: no line pace
    std::optional<PerformanceReply> performance;
};

// What the device has done so far, for observers.
struct DeviceCounts {
    std::size_t opens = 0;
    std::size_t acks = 0;  // ACK bytes written
    std::size_t packets = 0;
    FaultCounts faults;
    bool held = false;
    bool performanceSent = false;

    friend bool operator==(const DeviceCounts&, const DeviceCounts&) = default;
};

struct Arrival {
    std::vector<ReceivedPacket> packets;
    std::string faultLine;  // empty: no new fault
};

// A host that opens the port and then makes it raw: until then the slave
// echoes what it receives (an ACK comes back as "^F"), so the device holds its
// first byte of an open until echo is off, for at most this long.
inline constexpr std::chrono::milliseconds kSettleLimit{200};
// How long a holder may stay quiet after the last packet before the record
// goes to it although no new open was seen (see DeviceModel::recordForAnUnseenOpen).
inline constexpr std::chrono::milliseconds kUnseenOpenGrace{400};

class DeviceModel {
public:
    using Time = DeviceClock::time_point;
    // Writes bytes to the host; returns the moment they left, nullopt when
    // the line took none.
    using Writer = std::function<std::optional<Time>(std::span<const std::uint8_t>)>;

    explicit DeviceModel(DeviceConfig config);

    void hostOpened(Time now);
    void lineRaw();
    Arrival bytesArrived(std::span<const std::uint8_t> bytes, Time now);
    // Returns a fault line when a packet was left unfinished.
    std::string hostClosed();
    // The adapter is gone: a holder is let go, device state starts afresh.
    std::string unplugged();
    void pluggedIn();
    void changeSettings(const AckSettings& wanted, Time now);

    void advance(Time now, const Writer& write);
    [[nodiscard]] std::optional<Time> nextDue(Time now) const;

    [[nodiscard]] bool hostHolds() const noexcept { return hostHolds_; }
    // True while a write is due but waits for the host to make the line raw:
    // the caller checks the line (often) and calls lineRaw().
    [[nodiscard]] bool awaitingRawLine(Time now) const;
    // When the holder opened the port.
    [[nodiscard]] Time openedAt() const noexcept { return openedAt_; }
    // Bytes still missing from the packet being received (56 at a boundary).
    [[nodiscard]] std::size_t bytesToPacketEnd() const noexcept;
    [[nodiscard]] const DeviceCounts& counts() const noexcept { return counts_; }
    [[nodiscard]] const AckSettings& settings() const noexcept { return config_.settings; }

private:
    struct TimedWrite {
        Time due;
        std::vector<std::uint8_t> bytes;
    };

    void resetDevice();
    [[nodiscard]] bool recordDue() const;
    void scheduleFirstAck(Time now);
    void scheduleRecord(Time now);
    [[nodiscard]] DeviceClock::duration ackLineTime(std::size_t packetBytes) const;
    [[nodiscard]] bool lineSettled(Time now) const;
    [[nodiscard]] bool somethingDue() const;
    [[nodiscard]] std::optional<Time> recordForAnUnseenOpen() const;
    [[nodiscard]] std::optional<Time> repeatDue() const;
    std::string faultsSince(const FaultCounts& before);
    void sendAck(const Writer& write);

    DeviceConfig config_;
    PacketReceiver receiver_;
    DeviceCounts counts_;
    bool hostHolds_ = false;
    bool sessionRaw_ = false;  // the holder has made the line raw
    bool ackOutstanding_ = false;
    bool sessionGetsRecord_ = false;
    std::optional<Time> ackDue_;
    std::optional<Time> periodicDue_;
    std::deque<TimedWrite> recordWrites_;
    Time lineBusyUntil_{};  // when a paced line has carried the last packet
    Time lastAckAt_{};
    Time lastByteAt_{};
    Time openedAt_{};
};

}  // namespace display_sim
