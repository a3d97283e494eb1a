/*
 * Answers each ACK byte on a serial port with the same row, packed once before the loop so that
 * packing adds nothing to the turnaround. It runs until killed, or exits with status 2 when the
 * port cannot be taken or a write falls short.
 */
#include "bench/bridge_floor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/row_packet.h"

namespace bench {

void bridgeBareLoopProcess(const std::filesystem::path& port) {
    constexpr std::chrono::milliseconds kPauseAfterSend{50};
    constexpr int kReadTimeoutMs = 500;
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios settings{};
    // The order matters: each step needs the open descriptor, and the settings are read only once
    // the lock and exclusive mode are held.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0 ||
        ::tcgetattr(fd, &settings) != 0) {
        std::fprintf(stderr, "host_bench: the bridge's bare loop cannot take %s\n", port.c_str());
        std::exit(2);
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &settings);
    rowData row;
    row.magic = kRowMagic;
    row.command = kPlayerCommand;
    row.argument = kPlayerArgument;
    row.onTimes.fill(20);
    const RowPacketBytes packet = packRow(row);
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        // A timeout or an interrupted poll simply waits again.
        if (::poll(&watch, 1, kReadTimeoutMs) <= 0 || (watch.revents & POLLIN) == 0) continue;
        std::uint8_t byte = 0;
        if (::read(fd, &byte, 1) != 1 || byte != kAck) continue;
        if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) std::exit(2);
        std::this_thread::sleep_for(kPauseAfterSend);
    }
}

}  // namespace bench
