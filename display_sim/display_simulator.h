// A stand-in for the display controller on a pseudo-terminal.
//
// How this works
// - start() creates a pseudo-terminal, publishes its slave as
//   <state dir>/<port name> (default COM3, the name the programs open) and runs
//   one worker thread that plays the device until the simulator is destroyed.
// - The device's rules (ACK modes, repeats, the performance record, line
//   pace, packets and faults) are DeviceModel's; the pseudo-terminal and what
//   a host does with it (opens, writes, closes through inotify, unplug and
//   replug) are DevicePort's. The worker owns both and sleeps in ppoll until
//   a host event, the model's next due moment or a request from the API.
// - Requests and settings from the API reach the worker through a mailbox
//   that wakes it; what the worker observed (counts, packets, the slave's
//   path) is published to the API's side. Both sit in one object with its
//   own lock.
// - Each complete packet is kept (see PacketLog: only the most recent ones
//   unless keepAllPackets) and handed to `onPacket` (on the worker thread:
//   keep it short), each fault to `onFault` as one line of text.
// - unplug() closes the master (a host holding the port sees a hang-up) and
//   leaves the link pointing at a device that is gone, as an operator's link
//   to an unplugged adapter does; replug() creates a new pseudo-terminal and publishes it
//   under the same name. Device state (ACK outstanding, record pending) starts
//   afresh with the new terminal; recorded packets and counts are kept.
// All public functions are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/row_packet.h"
#include "display_sim/device_model.h"
#include "display_sim/packet_receiver.h"

namespace display_sim {

struct SimulatorOptions {
    std::filesystem::path stateDir;  // empty: platform::stateDirectory()
    std::string portName = "COM3";
    // Replace <stateDir>/<portName> whatever it is (else only when missing, a
    // link to nothing or to a pseudo-terminal); what was there is put back at the end.
    bool replaceAnyEntry = false;
    AckMode ackMode = AckMode::handshake;
    std::chrono::milliseconds ackDelay{0};
    std::chrono::milliseconds ackEvery{20};  // periodic mode
    std::chrono::milliseconds ackRepeat{1000};  // handshake mode; 0: never repeat
    std::uint32_t lineBaud = 0;  // 0: no line pace (a pseudo-terminal is instant)
    std::vector<std::uint8_t> noise;
    std::optional<PerformanceReply> performance;
    // Applied to the slave device; 0666 lets a program run as an ordinary user open it.
    std::optional<unsigned> slavePermissions;
    // Every packet of the run stays readable through packets(); without it
    // only the most recent PacketLog::kDefaultWindow do (memory stays bounded
    // over a show of hours).
    bool keepAllPackets = false;
    std::function<void(const ReceivedPacket&)> onPacket;
    std::function<void(std::string_view)> onFault;
};

class DisplaySimulator {
public:
    // nullptr (and `error` filled) when the port cannot be created or published.
    static std::unique_ptr<DisplaySimulator> start(SimulatorOptions options, std::string* error = nullptr);
    ~DisplaySimulator();  // stops the worker, removes the link, closes the terminal
    DisplaySimulator(const DisplaySimulator&) = delete;
    DisplaySimulator& operator=(const DisplaySimulator&) = delete;

    // The packets kept (see keepAllPackets), oldest first.
    [[nodiscard]] std::vector<ReceivedPacket> packets() const;
    // Every packet received, kept or not.
    [[nodiscard]] std::size_t packetCount() const;
    // True once at least `count` packets have arrived, false after `limit`.
    bool waitForPackets(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    [[nodiscard]] FaultCounts faults() const;
    [[nodiscard]] bool hostHoldsPort() const;
    // How many times a host has opened the port (as seen by the worker).
    [[nodiscard]] std::size_t openCount() const;
    // How many ACK bytes the device has written.
    [[nodiscard]] std::size_t acksSent() const;
    [[nodiscard]] bool performanceSent() const;

    void setAckMode(AckMode mode);
    void setAckDelay(std::chrono::milliseconds delay);
    void setAckEvery(std::chrono::milliseconds every);
    void setNoise(std::vector<std::uint8_t> noise);

    // Returns false when already unplugged.
    bool unplug();
    // Returns false (and fills `error`) when already plugged in or when the
    // new terminal cannot be created or published.
    bool replug(std::string* error = nullptr);

    // The current slave device ("" while unplugged) and the published link.
    [[nodiscard]] std::filesystem::path slavePath() const;
    [[nodiscard]] std::filesystem::path linkPath() const;

private:
    class Exchange;
    class Worker;
    DisplaySimulator();

    std::unique_ptr<Exchange> exchange_;
    std::unique_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace display_sim
