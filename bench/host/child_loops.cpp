#include "bench/host/child_loops.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/host/fixtures.h"
#include "common/row_packet.h"
#include "state/state_entries.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

void readModeFileOnce(const fs::path& modeFile) {
    std::array<char, 32> text{};
    if (const int mode = ::open(modeFile.c_str(), O_RDONLY | O_CLOEXEC); mode >= 0) {
        [[maybe_unused]] const auto ignored = ::read(mode, text.data(), text.size());
        ::close(mode);
    }
}

// Opens the port (non-blocking), takes it exclusively (flock, TIOCEXCL) and
// makes it raw; the descriptor, or -1 when one of these fails.
int takePortRaw(const fs::path& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    termios settings{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0 || ::tcgetattr(fd, &settings) != 0) {
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The row every loop sends.
common::RowPacketBytes benchRowPacket() {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = common::kPlayerCommand;
    row.argument = common::kPlayerArgument;
    row.onTimes.fill(20);
    return common::packRow(row);
}

// One row's unavoidable work, the way the player must do it, and nothing else.
// Returns false when the port cannot be used.
bool referenceRow(const fs::path& modeFile, const fs::path& userFile, const fs::path& port,
                  const common::RowPacketBytes& packet) {
    readModeFileOnce(modeFile);
    if (::access(userFile.c_str(), F_OK) == 0) return false;  // never pending here

    const int fd = takePortRaw(port);
    if (fd < 0) return false;
    bool ok = ::fcntl(fd, F_SETFL, O_RDWR) == 0;
    for (bool acked = false; ok && !acked;) {
        pollfd watch{fd, POLLIN, 0};
        std::uint8_t byte = 0;
        ok = ::poll(&watch, 1, 500) >= 0 && ((watch.revents & POLLIN) == 0 || ::read(fd, &byte, 1) == 1);
        acked = byte == common::kAck;
    }
    if (ok) ok = ::write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    // A close lets the packet leave first, as closing a serial port does.
    for (int queued = 1; ok && ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0;) std::this_thread::yield();
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return ok;
}

// The reference loop: with `withLines` it also prints the six lines the
// player prints for every row, one write each, to show what that output costs.
[[noreturn]] void referenceLoop(const fs::path& dir, bool withLines) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const common::RowPacketBytes packet = benchRowPacket();
    const fs::path mode = state::modePath(dir);
    const fs::path user = state::userPatternPath(dir);
    const fs::path port = state::portEntryPath(dir, kPortName);
    for (;;) {
        if (withLines) {
            std::fputs("202020202020202020202020202020202020202020202020\n", stdout);
            std::fputs("Processing user image\n", stdout);
            std::fputs("Open Thing\n", stdout);
            std::fputs("Waiting for ACK\n", stdout);
        }
        if (!referenceRow(mode, user, port, packet)) giveUp("the reference loop cannot use the port");
        if (withLines) {
            std::printf("ACK Received: Writing %d bytes.\n", 56);
            std::fputs("Close Thing\n", stdout);
        }
    }
}

// The least a wait for mode 0 can cost.
[[noreturn]] void modePollLoop(const fs::path& dir) {
    const fs::path mode = state::modePath(dir);
    for (;;) {
        readModeFileOnce(mode);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The least a wait for a busy port can cost: open, flock, close every 10 ms.
[[noreturn]] void busyPortLoop(const fs::path& dir) {
    const fs::path port = state::portEntryPath(dir, kPortName);
    for (;;) {
        if (const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) giveUp("the busy-port loop took the port meant to be held");
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The bridge's exchange alone, on a port held from start to end.
[[noreturn]] void bridgeLoop(const fs::path& dir) {
    constexpr std::chrono::milliseconds kPauseAfterSend{50};
    constexpr int kReadTimeoutMs = 500;
    const int fd = takePortRaw(state::portEntryPath(dir, kPortName));
    if (fd < 0) giveUp("the bridge's bare loop cannot take the port");
    const common::RowPacketBytes packet = benchRowPacket();
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, kReadTimeoutMs) <= 0 || (watch.revents & POLLIN) == 0) continue;
        std::uint8_t byte = 0;
        if (::read(fd, &byte, 1) != 1 || byte != common::kAck) continue;
        if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) {
            giveUp("the bridge's bare loop cannot write its row");
        }
        std::this_thread::sleep_for(kPauseAfterSend);
    }
}

}  // namespace

void runChildLoopIfAsked(int argc, char** argv) {
    if (argc < 3) return;
    const std::string_view option = argv[1];
    const fs::path dir = argv[2];
    if (option == kReferenceLoopOption) referenceLoop(dir, argc > 3);
    if (argc != 3) return;
    if (option == kModePollLoopOption) modePollLoop(dir);
    if (option == kBusyPortLoopOption) busyPortLoop(dir);
    if (option == kBridgeLoopOption) bridgeLoop(dir);
}

}  // namespace bench
