// The device's end of the port: a pseudo-terminal published under the port
// name, and what the host does with it, handed to the DeviceModel as timed
// events. Used by one thread only (the simulator's worker).
//
// How this works
// - plugIn() creates a pseudo-terminal (see PseudoTerminal) and publishes its
//   slave as <state dir>/<port name>. pullThePlug() closes it (a host holding
//   the port sees a hang-up) and leaves the link pointing at a device that is
//   gone, as an operator's link to an unplugged adapter does.
// - A host "holds the port" while it has the slave open. sample() follows
//   every open, write and close of the slave through inotify, in the order
//   they happened, and reads the host's bytes at their write event, so a close
//   followed at once by a new open is two events and each packet counts within
//   the open that wrote it. Bytes no write announces (the slave's echo before
//   a host makes the line raw) are read after kUnannouncedGrace. The master's
//   hang-up state (POLLHUP while nobody has the slave open) is the fallback
//   should events ever be lost.
// - wait() sleeps in ppoll until a given moment, a host event, or the wake
//   descriptor (the simulator's mailbox) becomes readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display_sim/device_model.h"
#include "display_sim/pseudo_terminal.h"

namespace display_sim {

// Bytes a host writes are announced within microseconds; what has waited
// this long without an event is read as it stands.
inline constexpr std::chrono::milliseconds kUnannouncedGrace{5};

class DevicePort {
public:
    using Time = DeviceClock::time_point;
    // Packets and fault lines the device produced from what the host did.
    using ArrivalHandler = std::function<void(Arrival)>;

    DevicePort(std::filesystem::path stateDir, std::string portName, std::optional<unsigned> slavePermissions);

    [[nodiscard]] bool pluggedIn() const noexcept { return pty_.has_value(); }
    // Returns false (and fills `error`) when already plugged in or when the
    // terminal cannot be created or published.
    bool plugIn(DeviceModel& device, std::string* error);
    // Returns false when already unplugged.
    bool pullThePlug(DeviceModel& device, const ArrivalHandler& handle);
    // Closes the terminal and removes the link (the simulator's end).
    bool unplugNow(DeviceModel& device, const ArrivalHandler& handle);

    void sample(DeviceModel& device, const ArrivalHandler& handle);
    // True once the holder has turned echo off.
    [[nodiscard]] bool echoOff() const;
    // The moment the bytes left; nullopt when the line took none.
    std::optional<Time> write(std::span<const std::uint8_t> bytes) const;
    // When unannounced bytes waiting on the line are to be read.
    [[nodiscard]] std::optional<Time> unannouncedDue() const;
    void wait(Time until, int wakeFd, const DeviceModel& device) const;

    // The current slave device ("" while unplugged) and the published link.
    [[nodiscard]] std::filesystem::path slavePath() const;
    [[nodiscard]] std::filesystem::path linkPath() const;

private:
    std::vector<std::uint32_t> takeEvents() const;
    void hostClosedOne(const std::vector<std::uint32_t>& events, std::size_t index, DeviceModel& device,
                       const ArrivalHandler& handle);
    void resynchroniseHolders(DeviceModel& device, const ArrivalHandler& handle);
    void takeUnannouncedBytes(DeviceModel& device, const ArrivalHandler& handle);
    [[nodiscard]] bool slaveHeld() const;
    [[nodiscard]] bool bytesWaiting() const;
    void readAvailable(DeviceModel& device, const ArrivalHandler& handle);
    void readOnePacket(DeviceModel& device, const ArrivalHandler& handle);
    void readUpTo(std::size_t limit, DeviceModel& device, const ArrivalHandler& handle);
    void letGo(DeviceModel& device, const ArrivalHandler& handle);

    std::filesystem::path stateDir_;
    std::string portName_;
    std::optional<unsigned> slavePermissions_;
    std::optional<PseudoTerminal> pty_;
    std::size_t holders_ = 0;  // open files of the slave
    std::optional<Time> unannouncedSince_;
};

}  // namespace display_sim
