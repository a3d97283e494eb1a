// The console's sockets: the listening one (made here, or passed by systemd's
// socket unit) and the few calls the server makes on a client's socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_descriptor_posix.h"

namespace display_ctl::console {

// A listening TCP socket on host:port (port 0: a free one). SO_REUSEADDR only:
// a restarted console takes its port at once, and no other server may share
// it (SO_REUSEPORT would let one take part of the requests).
platform::UniqueDescriptor openListeningSocket(const std::string& host, std::uint16_t port, std::string& error);

// Whether this machine has the IPv6 loopback address (::1) to listen on: a
// kernel without IPv6, or with it off on the loopback interface, has not.
bool hasIpv6Loopback();

// The sockets systemd passed (sd_listen_fds(1) semantics: LISTEN_PID is this
// process, LISTEN_FDS counts from descriptor 3; the variables are then
// removed so that no child takes them for its own), in their order. nullopt:
// none was passed; an empty list and `error`: one was passed but is unusable.
std::optional<std::vector<platform::UniqueDescriptor>> socketsFromSystemd(std::string& error);

// Waits until one of the descriptors is readable, at most `mostMs`.
void waitUntilReadable(std::span<const int> descriptors, int mostMs);

// Where a listening socket is bound: its address as text (no brackets) and port.
struct BoundAddress {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<BoundAddress> boundAddressOf(int socket);

// A client's address as text (no brackets), and whether it is this machine
// (127.0.0.0/8, ::1, or ::ffff:127.x).
std::string peerText(const sockaddr* address, socklen_t length);
bool isLoopbackPeer(const sockaddr* address);

// Small answers go out at once, not after the peer's delayed ACK.
void sendWithoutDelay(int socket);
// Ends a client's connection from our side; the server sees it closed at its
// next look and frees it.
void cutConnection(int socket);

}  // namespace display_ctl::console
