// A stand-in for the display controller on a pseudo-terminal.
//
// How this works
// - start() creates a pseudo-terminal, publishes its slave as
//   <state dir>/<port name> (default COM3, the name the programs open) and runs
//   one worker thread that plays the device until the simulator is destroyed.
// - A host "holds the port" while it has the slave open. The worker follows
//   every open, write and close of the slave through inotify (see
//   PseudoTerminal), in the order they happened, and reads the host's bytes at
//   their write event, so a close followed at once by a new open is two events
//   and each packet counts within the open that wrote it. It sleeps in poll()
//   until such an event, the next timed action or a request from the API.
//   Bytes no write announces (the slave's echo before a host makes the line
//   raw) are read after a few milliseconds. The master's hang-up state
//   (POLLHUP while nobody has the slave open) is the fallback should events
//   ever be lost.
// - ACK behaviour (AckMode):
//   handshake: when a host opens the port the device sends ACK (after
//     ackDelay), and after each complete packet it sends the next ACK (after
//     ackDelay) while the host still holds the port. At most one ACK is
//     outstanding: an ACK the host did not answer with a packet stays in the
//     port's input (the kernel keeps it across closes), so a later open gets
//     no second one. Should a host have read that ACK and gone away without
//     answering, the device repeats it after ackRepeat without a byte from
//     the host (a device waiting forever would need a power cycle).
//   periodic: an ACK every ackEvery while a host holds the port, the first
//     ackDelay after the open, whatever the host sends.
//   silent: never an ACK.
//   `noise` bytes go out in the same write just before every ACK.
//   The first byte of each open waits until the host has turned echo off
//   (made the line raw), for at most 200 ms: before that the slave would echo
//   it back. A host that never makes the line raw gets its ACK late and its
//   echo ("^F") is counted as stray bytes.
//   With lineBaud set, the device keeps the pace of a real serial line of that
//   speed (10 bits a byte): an ACK after a packet waits as long as the 56-byte
//   packet and the ACK (with its noise) would take on the line, on top of
//   ackDelay; the first ACK of an open waits for the ACK's own line time.
// - Performance record: with `performance` set, once `afterPackets` packets
//   have arrived the device sends no further ACK; at the next open it sends the
//   8-byte record instead (in the given pieces, `pieceGap` apart) and nothing
//   else during that open. Afterwards it behaves as before.
// - Every byte from the host goes through PacketReceiver; each complete packet
//   is recorded and handed to `onPacket` (on the worker thread: keep it short),
//   each fault to `onFault` as one line of text.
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
#include "tools/display_sim/packet_receiver.h"
#include "tools/display_sim/pseudo_terminal.h"

namespace display_sim {

enum class AckMode { handshake, periodic, silent };

struct PerformanceReply {
    performanceData record{};
    std::vector<std::size_t> pieces;  // sizes of the writes, in order; empty: all 8 bytes at once
    std::chrono::milliseconds pieceGap{5};
    std::size_t afterPackets = 15;  // the manual pattern's 15 rows
};

struct ReceivedPacket {
    std::size_t number = 0;  // 1 for the first packet of the run
    rowData row;
    RowPacketBytes bytes{};
    // The last ACK written before the packet was complete (epoch if none).
    std::chrono::steady_clock::time_point ackSentAt{};
    // When the read that completed the packet returned.
    std::chrono::steady_clock::time_point arrivedAt{};
};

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

    [[nodiscard]] std::vector<ReceivedPacket> packets() const;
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
    class Worker;
    explicit DisplaySimulator(SimulatorOptions options);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unique_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace display_sim
