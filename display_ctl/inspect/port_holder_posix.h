// Who holds a TCP port on this machine: what `display_ctl doctor` says when
// the console cannot get its address.
//
// How this works
// - The kernel lists its TCP sockets in /proc/net/tcp and /proc/net/tcp6: a
//   line per socket with the local address and port in hex, the state (0A:
//   listening), the owner's uid and the socket's inode.
// - A listening socket blocks our address when it is bound to that address
//   or to the wildcard of its family (0.0.0.0, ::), or, for IPv4, to its
//   IPv4-mapped IPv6 form.
// - The process that holds it has a descriptor whose link reads
//   "socket:[INODE]" under /proc/PID/fd; its name is /proc/PID/comm. Only
//   our own processes' descriptors can be read unless we are root, so the
//   holder may stay unnamed: the socket's owner is still known.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace display_ctl {

// An IP address as the socket holds it: 4 bytes (IPv4) or 16 (IPv6), network order.
struct IpBytes {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 0;
    bool operator==(const IpBytes&) const = default;
};

struct ListeningSocket {
    IpBytes address;
    std::uint16_t port = 0;
    uid_t owner = 0;
    std::uint64_t inode = 0;
};

// The listening sockets in the text of /proc/net/tcp or /proc/net/tcp6
// (header line and sockets in other states skipped, malformed lines too).
std::vector<ListeningSocket> parseListeningSockets(std::string_view procNetText);

// The inode in a descriptor's link text "socket:[INODE]"; nullopt for any other.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view linkText);

// Whether a socket bound to `bound` keeps another from binding `wanted` on the same port.
bool addressBlocks(const IpBytes& bound, const IpBytes& wanted);

struct PortHolder {
    ListeningSocket socket;
    std::optional<pid_t> pid;  // nullopt: no process of ours holds it, and we may not look at others'
    std::string command;       // /proc/PID/comm
};

// The holder of a listening socket that keeps `host` (an IP address as
// text) and `port` from being bound, read from procRoot (/proc). nullopt when
// nothing listens there.
std::optional<PortHolder> findPortHolder(const std::filesystem::path& procRoot, const std::string& host,
                                         std::uint16_t port);

}  // namespace display_ctl
