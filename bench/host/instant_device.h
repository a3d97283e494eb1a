// A device that ACKs at once, for measuring the host's own row rate.
//
// How this works: a pseudo-terminal published as <dir>/<name>. One thread
// reads everything the host writes and, for every complete 56-byte packet,
// writes the next ACK straight away, whether or not the host still holds the
// port: the byte waits in the port's input (the kernel keeps it across the
// host's close and reopen) until the host's next open reads it. The first ACK
// is written at start. The device keeps a descriptor of its own on the slave,
// so the master never reports a hang-up and the thread sleeps in poll() until
// bytes arrive: it costs nothing between packets. It checks no packet
// contents (the simulator does that elsewhere); it counts them, and keeps for
// each the moment its ACK was written and the moment its last byte was read:
// with the ACK waiting before the host has even opened the port, that turn is
// the host's whole road from one packet to the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class InstantDevice {
public:
    // nullptr (and `error` filled) when the terminal cannot be made or published.
    static std::unique_ptr<InstantDevice> start(const std::filesystem::path& link, std::string* error);
    ~InstantDevice();  // stops the thread, removes the link, closes the terminal
    InstantDevice(const InstantDevice&) = delete;
    InstantDevice& operator=(const InstantDevice&) = delete;

    [[nodiscard]] std::size_t packetCount() const noexcept { return packets_.load(); }

    // One packet: when the ACK it answered was written, when its last byte was read.
    struct Turn {
        std::chrono::steady_clock::time_point ackWritten;
        std::chrono::steady_clock::time_point packetRead;
    };
    // The turns of the packets read so far.
    [[nodiscard]] std::vector<Turn> turns() const;

private:
    InstantDevice() = default;
    void run();

    int master_ = -1;
    int ownSlave_ = -1;
    int stopFd_ = -1;  // eventfd that ends the thread
    std::filesystem::path link_;
    std::atomic<std::size_t> packets_{0};
    std::chrono::steady_clock::time_point lastAck_;
    mutable std::mutex turnsMutex_;
    std::vector<Turn> turns_;
    std::thread thread_;
};

}  // namespace bench
