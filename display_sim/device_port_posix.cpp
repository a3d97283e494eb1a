#include "display_sim/device_port.h"

#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/posix_io.h"

namespace display_sim {
namespace {

using Clock = DeviceClock;

bool laterOpen(const std::vector<std::uint32_t>& events, std::size_t index) {
    return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(index) + 1, events.end(),
                       [](std::uint32_t mask) { return (mask & IN_OPEN) != 0; });
}

bool laterOpenWrites(const std::vector<std::uint32_t>& events, std::size_t index) {
    bool newOpen = false;
    for (std::size_t i = index + 1; i < events.size(); ++i) {
        if ((events[i] & IN_OPEN) != 0) newOpen = true;
        if (newOpen && (events[i] & IN_MODIFY) != 0) return true;
    }
    return false;
}

void handleIfAny(Arrival arrival, const DevicePort::ArrivalHandler& handle) {
    if (!arrival.packets.empty() || !arrival.faultLine.empty()) handle(std::move(arrival));
}

}  // namespace

DevicePort::DevicePort(std::filesystem::path stateDir, std::string portName, std::optional<unsigned> slavePermissions)
    : stateDir_(std::move(stateDir)), portName_(std::move(portName)), slavePermissions_(slavePermissions) {}

bool DevicePort::plugIn(DeviceModel& device, std::string* error) {
    if (pty_) {
        if (error) *error = "the port is already plugged in";
        return false;
    }
    auto pty = PseudoTerminal::create(slavePermissions_, error);
    if (!pty) return false;
    if (!pty->publish(stateDir_ / portName_, error)) return false;
    pty_ = std::move(pty);
    device.pluggedIn();
    return true;
}

// An unplugged adapter leaves the operator's port entry behind as a link to
// a device that is gone: hosts then wait for it to come back instead of
// falling through to another port of that name (/dev/ttyS2 for COM3).
bool DevicePort::pullThePlug(DeviceModel& device, const ArrivalHandler& handle) {
    if (!unplugNow(device, handle)) return false;
    const std::filesystem::path link = stateDir_ / portName_;
    std::error_code ignored;
    std::filesystem::create_symlink(stateDir_ / ("." + portName_ + ".unplugged"), link, ignored);
    return true;
}

bool DevicePort::unplugNow(DeviceModel& device, const ArrivalHandler& handle) {
    if (!pty_) return false;
    readAvailable(device, handle);  // what the host sent before the plug was pulled
    holders_ = 0;
    unannouncedSince_.reset();
    pty_.reset();  // removes the link, closes the master: holders see a hang-up
    handleIfAny(Arrival{{}, device.unplugged()}, handle);
    return true;
}

std::filesystem::path DevicePort::slavePath() const { return pty_ ? pty_->slavePath() : std::filesystem::path{}; }

std::filesystem::path DevicePort::linkPath() const { return pty_ ? pty_->linkPath() : std::filesystem::path{}; }

// Bytes are read only at a write event, so each packet is counted within the
// open that wrote it (a host that reopens at once and answers an ACK left
// waiting in the port writes before the device has looked again).
void DevicePort::sample(DeviceModel& device, const ArrivalHandler& handle) {
    if (!pty_) return;
    const std::vector<std::uint32_t> events = takeEvents();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::uint32_t mask = events[i];
        if ((mask & IN_Q_OVERFLOW) != 0) resynchroniseHolders(device, handle);
        if ((mask & IN_OPEN) != 0 && holders_++ == 0) device.hostOpened(Clock::now());
        if ((mask & IN_MODIFY) != 0) {
            // With a later open's write still to come, take only this
            // write's packet; the rest belongs to that open.
            if (laterOpenWrites(events, i)) {
                readOnePacket(device, handle);
            } else {
                readAvailable(device, handle);
            }
        }
        if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && holders_ > 0) {
            hostClosedOne(events, i, device, handle);
        }
    }
    takeUnannouncedBytes(device, handle);
}

// inotify drops an event that is identical to the one queued just before
// it, so two opens (or two closes) in a row may arrive as one: a second
// program whose open the lock refuses while the first holds the port is
// exactly that. Once no later open of this batch is to come, the master's
// hang-up state says whether anyone still holds the port.
void DevicePort::hostClosedOne(const std::vector<std::uint32_t>& events, std::size_t index, DeviceModel& device,
                               const ArrivalHandler& handle) {
    --holders_;
    if (!laterOpen(events, index)) {
        const bool heldNow = slaveHeld();
        if (heldNow && holders_ == 0) holders_ = 1;
        if (!heldNow) holders_ = 0;
    }
    if (holders_ == 0) letGo(device, handle);
}

void DevicePort::letGo(DeviceModel& device, const ArrivalHandler& handle) {
    if (device.hostHolds()) handleIfAny(Arrival{{}, device.hostClosed()}, handle);
}

// Events were lost: the master's hang-up state says whether anyone holds it.
void DevicePort::resynchroniseHolders(DeviceModel& device, const ArrivalHandler& handle) {
    pollfd entry{pty_->masterFd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) < 0) return;
    const bool heldNow = (entry.revents & POLLHUP) == 0;
    holders_ = heldNow ? 1 : 0;
    if (heldNow && !device.hostHolds()) device.hostOpened(Clock::now());
    if (!heldNow && device.hostHolds()) {
        readAvailable(device, handle);
        letGo(device, handle);
    }
}

// No hang-up on the master: some host has the slave open.
bool DevicePort::slaveHeld() const {
    pollfd entry{pty_->masterFd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0;
}

bool DevicePort::bytesWaiting() const {
    pollfd entry{pty_->masterFd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

// Bytes no write event announces: the slave's echo while a host has not yet
// made the line raw (the kernel writes it, not the host).
void DevicePort::takeUnannouncedBytes(DeviceModel& device, const ArrivalHandler& handle) {
    if (!device.hostHolds() || !bytesWaiting()) {
        unannouncedSince_.reset();
        return;
    }
    const auto now = Clock::now();
    if (!unannouncedSince_) {
        unannouncedSince_ = now;
    } else if (now - *unannouncedSince_ >= kUnannouncedGrace) {
        readAvailable(device, handle);
        unannouncedSince_.reset();
    }
}

std::optional<DevicePort::Time> DevicePort::unannouncedDue() const {
    if (!unannouncedSince_) return std::nullopt;
    return *unannouncedSince_ + kUnannouncedGrace;
}

std::vector<std::uint32_t> DevicePort::takeEvents() const {
    std::vector<std::uint32_t> events;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    while (true) {
        const auto count = platform::readRetrying(pty_->watchFd(), buffer.data(), buffer.size());
        if (count <= 0) return events;
        for (std::size_t at = 0; at < static_cast<std::size_t>(count);) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            at += sizeof event + event.len;
            events.push_back(event.mask);
        }
    }
}

void DevicePort::readAvailable(DeviceModel& device, const ArrivalHandler& handle) {
    readUpTo(std::numeric_limits<std::size_t>::max(), device, handle);
}

// Up to the end of the packet being received (a host writes a packet whole).
void DevicePort::readOnePacket(DeviceModel& device, const ArrivalHandler& handle) {
    readUpTo(device.bytesToPacketEnd(), device, handle);
}

void DevicePort::readUpTo(std::size_t limit, DeviceModel& device, const ArrivalHandler& handle) {
    std::array<std::uint8_t, 512> buffer{};
    while (limit > 0) {
        const auto count = platform::readRetrying(pty_->masterFd(), buffer.data(), std::min(buffer.size(), limit));
        if (count <= 0) return;  // EAGAIN: all read; EIO: the host has closed
        limit -= static_cast<std::size_t>(count);
        handleIfAny(device.bytesArrived(std::span(buffer.data(), static_cast<std::size_t>(count)), Clock::now()),
                    handle);
    }
}

// tcgetattr() on a master reports the slave's settings.
bool DevicePort::echoOff() const {
    termios settings{};
    return pty_ && ::tcgetattr(pty_->masterFd(), &settings) == 0 && (settings.c_lflag & ECHO) == 0;
}

std::optional<DevicePort::Time> DevicePort::write(std::span<const std::uint8_t> bytes) const {
    // The master is non-blocking: a host that never reads can fill the line,
    // and then bytes are dropped as on a real line with no buffer.
    if (!pty_ || ::write(pty_->masterFd(), bytes.data(), bytes.size()) <= 0) return std::nullopt;
    return Clock::now();
}

// ppoll keeps sub-millisecond due times (a paced line's ACK) accurate.
void DevicePort::wait(Time until, int wakeFd, const DeviceModel& device) const {
    // The master only while a holder might send unannounced bytes: with
    // nobody holding it, it reports a hang-up at once and would spin.
    const bool watchMaster = pty_ && device.hostHolds() && !unannouncedSince_;
    std::array<pollfd, 3> entries{{{wakeFd, POLLIN, 0},
                                   {pty_ ? pty_->watchFd() : -1, POLLIN, 0},
                                   {watchMaster ? pty_->masterFd() : -1, POLLIN, 0}}};
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    ::ppoll(entries.data(), entries.size(), &wait, nullptr);
}

}  // namespace display_sim
