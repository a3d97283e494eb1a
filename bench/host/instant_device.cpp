/*
 * Acts as a serial device on a pseudo-terminal that answers each complete row with an ACK at once,
 * recording when the previous ACK went out and when the row was read. start() does all the set-up
 * and queues the first ACK before it launches the thread; from then on run() alone updates
 * lastAck_, while turns_ is shared with turns() under turnsMutex_. The destructor wakes the thread
 * through an eventfd and joins it before closing any descriptor.
 */
#include "bench/host/instant_device.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/row_packet.h"

namespace bench {

std::unique_ptr<InstantDevice> InstantDevice::start(const std::filesystem::path& link, std::string* error) {
    std::unique_ptr<InstantDevice> device(new InstantDevice());
    // Reads errno, so it must be called straight after the failing call. Returning null destroys
    // the partly built device, whose destructor skips an unstarted thread, an empty link and
    // negative descriptors.
    const auto fail = [&](const std::string& what) -> std::unique_ptr<InstantDevice> {
        if (error != nullptr) *error = what + ": " + std::strerror(errno);
        return nullptr;
    };
    device->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device->master_ < 0 || ::grantpt(device->master_) != 0 || ::unlockpt(device->master_) != 0) {
        return fail("cannot make a pseudo-terminal");
    }
    const char* slave = ::ptsname(device->master_);
    if (slave == nullptr) return fail("ptsname");
    // Held open for the device's whole life: on Linux, once the last slave descriptor closes, the
    // master reports a hang-up and its reads fail, which would happen whenever a host closes the
    // port.
    device->ownSlave_ = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device->ownSlave_ < 0) return fail(std::string("cannot open ") + slave);
    // Raw from the start: in the default cooked mode the tty would echo the
    // first ACK back to the device before any host has made it raw.
    termios settings{};
    if (::tcgetattr(device->ownSlave_, &settings) != 0) return fail("tcgetattr");
    ::cfmakeraw(&settings);
    if (::tcsetattr(device->ownSlave_, TCSANOW, &settings) != 0) return fail("tcsetattr");
    device->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (device->stopFd_ < 0) return fail("eventfd");

    std::error_code linkError;
    // An existing entry would make create_symlink fail. The result of this removal is not checked,
    // because the next call overwrites linkError.
    std::filesystem::remove(link, linkError);
    std::filesystem::create_symlink(slave, link, linkError);
    if (linkError) {
        if (error != nullptr) *error = "cannot publish " + link.string() + ": " + linkError.message();
        return nullptr;
    }
    device->link_ = link;
    const std::uint8_t ack = common::kAck;
    // Waits in the terminal's input queue until a host reads it, so the first turn also includes
    // the time the host takes to get there.
    if (::write(device->master_, &ack, 1) != 1) return fail("cannot write the first ACK");
    device->lastAck_ = std::chrono::steady_clock::now();
    // Room for 65536 turns, so that up to that count push_back never reallocates during a
    // measurement.
    device->turns_.reserve(1U << 16U);
    device->thread_ = std::thread([raw = device.get()] { raw->run(); });
    return device;
}

InstantDevice::~InstantDevice() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // Makes stopFd_ readable, which ends the poll in run() that otherwise has no timeout.
        [[maybe_unused]] const auto ignored = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (!link_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }
    for (const int fd : {ownSlave_, master_, stopFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

std::vector<InstantDevice::Turn> InstantDevice::turns() const {
    const std::lock_guard lock(turnsMutex_);
    return turns_;
}

void InstantDevice::run() {
    std::array<std::uint8_t, 4096> buffer{};
    // Carried across reads because a read may end inside a packet. With 56-byte packets, a read of
    // 100 bytes completes one and leaves 44; 12 more complete the next. Only the byte count
    // matters, not the contents.
    std::size_t partial = 0;  // bytes of the packet being received
    for (;;) {
        std::array<pollfd, 2> watch{{{master_, POLLIN, 0}, {stopFd_, POLLIN, 0}}};
        // After EINTR both revents are still zero, so the loop simply polls again.
        if (::poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR) return;
        if (watch[1].revents != 0) return;
        if ((watch[0].revents & POLLIN) == 0) continue;
        const ssize_t count = ::read(master_, buffer.data(), buffer.size());
        if (count <= 0) continue;
        const auto readAt = std::chrono::steady_clock::now();
        partial += static_cast<std::size_t>(count);
        for (; partial >= common::kRowPacketSize; partial -= common::kRowPacketSize) {
            {
                // Recorded before the ACK is sent, so the cost of the lock and the push falls
                // outside the next turn's interval, which starts at the new lastAck_.
                const std::lock_guard lock(turnsMutex_);
                turns_.push_back({lastAck_, readAt});
            }
            const std::uint8_t ack = common::kAck;
            [[maybe_unused]] const auto written = ::write(master_, &ack, 1);
            lastAck_ = std::chrono::steady_clock::now();
            ++packets_;
        }
    }
}

}  // namespace bench
