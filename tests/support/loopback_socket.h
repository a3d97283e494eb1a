// A plain TCP connection to this machine's loopback, as a client that is no
// browser holds it: for the console's tests that speak raw HTTP or hold
// connections open. Invalid when the connection is refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "platform/unique_descriptor_posix.h"

namespace test_support {

// Limits for the connection's blocking writes and reads (zero: none, a read
// then waits for the peer however long it takes).
struct SocketLimits {
    std::chrono::seconds send{0};
    std::chrono::seconds receive{0};
};

inline platform::UniqueDescriptor connectToLoopback(int port, SocketLimits limits = {}) {
    platform::UniqueDescriptor fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    const timeval send{static_cast<time_t>(limits.send.count()), 0};
    const timeval receive{static_cast<time_t>(limits.receive.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    return fd;
}

}  // namespace test_support
