/*
 * Turns timed host events into scheduled ACK and record writes. The event methods only note state
 * and due times; bytes leave in advance(), through the caller's writer. nextDue() and
 * somethingDue() look at the same due times without changing them, so a new kind of write has to
 * be added to all three. A close drops whatever is scheduled but keeps ackOutstanding_, because an
 * unread ACK outlives the session that was sent it.
 */
#include "display_sim/device_model.h"

#include <algorithm>

#include "display_sim/line_pace.h"

namespace display_sim {
namespace {

std::string faultLine(const FaultCounts& before, const FaultCounts& after) {
    std::string line;
    if (after.badMagic > before.badMagic) line += "bad magic; ";
    if (after.strayBytes > before.strayBytes) {
        line += std::to_string(after.strayBytes - before.strayBytes) + " stray byte(s) skipped; ";
    }
    if (after.cutShort > before.cutShort) line += "packet cut short by the host closing the port; ";
    // Each part ends in a two-character separator, so cutting two characters removes the last one;
    // a new part must end the same way.
    if (!line.empty()) line.resize(line.size() - 2);
    return line;
}

void consider(std::optional<DeviceModel::Time>& next, const std::optional<DeviceModel::Time>& due) {
    if (due && (!next || *due < *next)) next = due;
}

}  // namespace

DeviceModel::DeviceModel(DeviceConfig config) : config_(std::move(config)) {}

void DeviceModel::hostOpened(Time now) {
    hostHolds_ = true;
    counts_.held = true;
    ++counts_.opens;
    openedAt_ = now;
    sessionRaw_ = false;
    sessionGetsRecord_ = false;
    // The record takes the place of the first ACK: returning here leaves both ACK timers empty for
    // this open.
    if (recordDue()) {
        scheduleRecord(now);
        return;
    }
    scheduleFirstAck(now);
}

void DeviceModel::lineRaw() { sessionRaw_ = true; }

Arrival DeviceModel::bytesArrived(std::span<const std::uint8_t> bytes, Time now) {
    Arrival arrival;
    if (bytes.empty()) return arrival;
    // Every byte counts, stray ones too: each read restarts the waits in repeatDue() and
    // recordForAnUnseenOpen().
    lastByteAt_ = now;
    const FaultCounts before = receiver_.faults();
    const auto completed = receiver_.feed(bytes);
    arrival.faultLine = faultsSince(before);
    for (const auto& packetBytes : completed) {
        ReceivedPacket packet;
        packet.number = ++counts_.packets;
        packet.row = common::unpackRow(packetBytes);
        packet.bytes = packetBytes;
        packet.ackSentAt = lastAckAt_;
        packet.arrivedAt = now;
        arrival.packets.push_back(packet);
        ackOutstanding_ = false;
        lineBusyUntil_ = now + std::chrono::duration_cast<DeviceClock::duration>(
                                   lineTime(common::kRowPacketSize, config_.lineBaud));
        // The packet is already counted here, so with afterPackets 15 the 15th packet gets no ACK.
        // When one read completes several packets, each overwrites ackDue_, leaving a single ACK
        // to send.
        if (!recordDue() && config_.settings.mode == AckMode::handshake && hostHolds_ && !sessionGetsRecord_) {
            ackDue_ = now + config_.settings.delay + ackLineTime(common::kRowPacketSize);
        }
    }
    return arrival;
}

std::string DeviceModel::hostClosed() {
    const FaultCounts before = receiver_.faults();
    // The receiver must hear of the close between the two fault snapshots, or a packet cut short
    // would be missing from the returned line.
    receiver_.hostClosed();
    ackDue_.reset();
    periodicDue_.reset();
    recordWrites_.clear();
    sessionGetsRecord_ = false;
    hostHolds_ = false;
    counts_.held = false;
    return faultsSince(before);
}

std::string DeviceModel::unplugged() {
    std::string fault;
    // The session is closed before the reset so that an unfinished packet is still reported;
    // resetDevice() then also forgets the outstanding ACK, which a plain close keeps.
    if (hostHolds_) fault = hostClosed();
    resetDevice();
    return fault;
}

void DeviceModel::pluggedIn() { resetDevice(); }

void DeviceModel::changeSettings(const AckSettings& wanted, Time now) {
    const bool modeChanged = wanted.mode != config_.settings.mode;
    config_.settings = wanted;
    // With the mode unchanged, an ACK already scheduled keeps its due time, while new noise
    // applies to it because sendAck() reads the settings when it writes.
    if (!modeChanged) return;
    ackDue_.reset();
    periodicDue_.reset();
    if (hostHolds_ && !sessionGetsRecord_) scheduleFirstAck(now);
}

void DeviceModel::advance(Time now, const Writer& write) {
    if (!hostHolds_ || !lineSettled(now)) return;
    // Runs before the loop below because the first piece is due at `now` and so goes out in this
    // same call.
    if (const auto unseen = recordForAnUnseenOpen(); unseen && *unseen <= now) scheduleRecord(now);
    while (!recordWrites_.empty() && recordWrites_.front().due <= now) {
        write(recordWrites_.front().bytes);
        recordWrites_.pop_front();
    }
    // Holds for the rest of the open, even once the last piece has left.
    if (sessionGetsRecord_) return;
    if (ackDue_ && *ackDue_ <= now) {
        ackDue_.reset();
        sendAck(write);
    }
    if (const auto repeat = repeatDue(); repeat && *repeat <= now) sendAck(write);
    if (periodicDue_ && *periodicDue_ <= now) {
        sendAck(write);
        *periodicDue_ += config_.settings.every;
        // Keeps the steady rhythm after a small delay but skips missed ACKs after a long one. With
        // `every` at 20 ms and an ACK due at 100: at 105 the next is due at 120; at 150, 120 is
        // already past, so the next is due at 170.
        if (*periodicDue_ < now) periodicDue_ = now + config_.settings.every;
    }
}

std::optional<DeviceModel::Time> DeviceModel::nextDue(Time now) const {
    // Nothing goes out while nobody holds the port: an ACK left outstanding
    // waits for the next open, not for the clock.
    if (!hostHolds_) return std::nullopt;
    std::optional<Time> next;
    consider(next, ackDue_);
    consider(next, periodicDue_);
    if (!sessionGetsRecord_) consider(next, repeatDue());
    if (!recordWrites_.empty()) consider(next, recordWrites_.front().due);
    consider(next, recordForAnUnseenOpen());
    // advance() does nothing before the line settles, so an earlier time would wake the caller for
    // nothing. An ACK due 5 ms after the open is reported as due at 200 ms.
    if (next && !lineSettled(now)) next = std::max(*next, openedAt_ + kSettleLimit);
    return next;
}

bool DeviceModel::awaitingRawLine(Time now) const { return hostHolds_ && !lineSettled(now) && somethingDue(); }

// DevicePort::readOnePacket() uses this as its read limit, so that bytes after the packet stay on
// the line for the open that wrote them.
std::size_t DeviceModel::bytesToPacketEnd() const noexcept { return common::kRowPacketSize - receiver_.pendingBytes(); }

void DeviceModel::resetDevice() {
    ackOutstanding_ = false;
    ackDue_.reset();
    periodicDue_.reset();
    recordWrites_.clear();
    sessionGetsRecord_ = false;
}

bool DeviceModel::recordDue() const {
    return config_.performance && !counts_.performanceSent && counts_.packets >= config_.performance->afterPackets;
}

void DeviceModel::scheduleFirstAck(Time now) {
    // A paced line is still busy with the last packet when a host closes
    // and reopens at once (the image player does so for every row): the
    // first ACK of the new session waits for that packet as well.
    const auto due = std::max(now, lineBusyUntil_) + config_.settings.delay + ackLineTime(0);
    // With an ACK still outstanding nothing is scheduled here; repeatDue() takes over if the host
    // stays quiet.
    if (config_.settings.mode == AckMode::handshake && !ackOutstanding_) ackDue_ = due;
    if (config_.settings.mode == AckMode::periodic) periodicDue_ = due;
}

// Call only when recordDue() holds, since config_.performance is dereferenced unchecked. Pieces of
// 3 and 2 bytes with a 5 ms gap give 3 bytes at once, 2 after 5 ms and the remaining 3 after 10
// ms.
void DeviceModel::scheduleRecord(Time now) {
    const PerformanceReply& reply = *config_.performance;
    const common::PerformanceRecordBytes record = common::packPerformance(reply.record);
    std::size_t offset = 0;
    auto due = now;
    for (const std::size_t piece : reply.pieces) {
        if (piece == 0) continue;
        const auto from = record.begin() + static_cast<std::ptrdiff_t>(offset);
        recordWrites_.push_back({due, {from, from + static_cast<std::ptrdiff_t>(piece)}});
        offset += piece;
        due += reply.pieceGap;
    }
    if (offset < record.size()) {
        recordWrites_.push_back({due, {record.begin() + static_cast<std::ptrdiff_t>(offset), record.end()}});
    }
    sessionGetsRecord_ = true;
    // Set when scheduling, not when writing, so recordDue() turns false at once and advance()
    // cannot queue the record twice.
    counts_.performanceSent = true;
}

// Line time of an ACK (with its noise) preceded by `packetBytes` bytes.
DeviceClock::duration DeviceModel::ackLineTime(std::size_t packetBytes) const {
    // The extra 1 is the ACK byte itself. After a 56-byte packet without noise that makes 57
    // bytes, about 59.4 ms at 9600 baud.
    return std::chrono::duration_cast<DeviceClock::duration>(
        lineTime(packetBytes + config_.settings.noise.size() + 1, config_.lineBaud));
}

bool DeviceModel::lineSettled(Time now) const { return sessionRaw_ || now >= openedAt_ + kSettleLimit; }

bool DeviceModel::somethingDue() const {
    return ackDue_ || periodicDue_ || !recordWrites_.empty() || (!sessionGetsRecord_ && repeatDue()) ||
           recordForAnUnseenOpen();
}

// Under load the host's close and its next open may reach us folded away, so
// the readout's open after the last packet goes unseen and the port still
// looks held by the session that sent that packet. A holder that stays quiet
// that long after the last packet, with no ACK pending, is the readout: when
// it gets the record.
std::optional<DeviceModel::Time> DeviceModel::recordForAnUnseenOpen() const {
    if (!hostHolds_ || sessionGetsRecord_ || ackOutstanding_ || ackDue_ || !recordDue()) return std::nullopt;
    return lastByteAt_ + kUnseenOpenGrace;
}

// When an unanswered ACK is to be sent again (handshake mode only).
std::optional<DeviceModel::Time> DeviceModel::repeatDue() const {
    if (config_.settings.mode != AckMode::handshake || !ackOutstanding_ || ackDue_ || config_.ackRepeat.count() <= 0) {
        return std::nullopt;
    }
    // The latest of the three restarts the wait, so a host that opens long after the ACK was sent
    // still gets the full ackRepeat to answer it.
    return std::max({lastAckAt_, lastByteAt_, openedAt_}) + config_.ackRepeat;
}

// Also publishes the receiver's totals in counts_, so `before` must be copied before the receiver
// is called.
std::string DeviceModel::faultsSince(const FaultCounts& before) {
    counts_.faults = receiver_.faults();
    return faultLine(before, counts_.faults);
}

void DeviceModel::sendAck(const Writer& write) {
    std::vector<std::uint8_t> bytes = config_.settings.noise;
    bytes.push_back(common::kAck);
    const auto sentAt = write(bytes);
    // A refused write changes neither the count nor ackOutstanding_, so a lost first ACK does not
    // start the repeat timer.
    if (!sentAt) return;
    lastAckAt_ = *sentAt;
    ackOutstanding_ = true;
    ++counts_.acks;
}

}  // namespace display_sim
