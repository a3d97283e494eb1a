/*
 * Opens or takes over listening sockets and answers questions about socket addresses. New and
 * passed sockets are held by UniqueDescriptor, so an early return closes them, while the functions
 * that take a plain int leave ownership with the caller. socketsFromSystemd changes the process
 * environment: once it has accepted the variables, a second call finds none. boundAddressOf takes
 * its text from peerText, so bound and client addresses are written alike.
 */
#include "display_ctl/console/listen_socket_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace display_ctl::console {

namespace {

constexpr int kListenBacklog = 64;
constexpr int kFirstPassedDescriptor = 3;  // SD_LISTEN_FDS_START
// The socket unit passes one socket per loopback address; more are not ours.
constexpr long kMostPassedSockets = 4;

std::optional<long> numberFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view value{text};
    long number = 0;
    // The whole text must be a number: "3" gives 3, while "3x", " 3" and an empty value give
    // nullopt.
    const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (problem != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return number;
}

// A stream socket that nobody has called listen on fails the second question, since accept would
// not work on it.
bool isListeningStream(int fd) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    // getsockopt writes the size it used back into length, so it is set anew for the second call.
    length = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

}  // namespace

platform::UniqueDescriptor openListeningSocket(const std::string& host, std::uint16_t port, std::string& error) {
    addrinfo hints{};
    // The host may be of either family, and the loop below tries each address found in turn. The
    // port is always passed as digits, so no service name is looked up.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0) {
        error = std::string("cannot resolve the address: ") + ::gai_strerror(failed);
        return platform::UniqueDescriptor{};
    }
    // Reported as it stands only if there was no address to try; otherwise the error of the last
    // failed try replaces it.
    int lastError = EADDRNOTAVAIL;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        platform::UniqueDescriptor fd{::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol)};
        if (!fd.valid()) {
            lastError = errno;
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Without this an IPv6 socket on the wildcard address could take IPv4 connections too and
        // clash with an IPv4 socket on the same port.
        if (at->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        // The first address that both binds and listens wins; later ones are not tried.
        if (::bind(fd.get(), at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd.get(), kListenBacklog) == 0) {
            ::freeaddrinfo(found);
            return fd;
        }
        // Read before fd goes out of scope at the end of the round, because closing the socket may
        // change errno.
        lastError = errno;
    }
    ::freeaddrinfo(found);
    error = std::strerror(lastError);
    return platform::UniqueDescriptor{};
}

bool hasIpv6Loopback() {
    const platform::UniqueDescriptor fd{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd.valid()) return false;
    // The port stays 0, so the kernel picks a free one and a port in use cannot make this probe
    // fail. The socket is closed again on return.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<std::vector<platform::UniqueDescriptor>> socketsFromSystemd(std::string& error) {
    const auto pid = numberFromEnvironment("LISTEN_PID");
    const auto count = numberFromEnvironment("LISTEN_FDS");
    // A different LISTEN_PID means that the variables were inherited and meant for another
    // process. They are then left in place and no descriptor is touched.
    if (!pid || !count || *pid != static_cast<long>(::getpid()) || *count < 1) return std::nullopt;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Taken first, so that each is closed (and not inherited) whatever comes after.
    std::vector<platform::UniqueDescriptor> passed;
    // With LISTEN_FDS at 6, descriptors 3 to 6 are taken here, and 7 and 8 are only marked below
    // so that no child started by exec inherits them.
    for (long index = 0; index < std::min(*count, kMostPassedSockets); ++index) {
        passed.emplace_back(kFirstPassedDescriptor + static_cast<int>(index));
        ::fcntl(passed.back().get(), F_SETFD, FD_CLOEXEC);
    }
    for (long extra = kMostPassedSockets; extra < *count; ++extra) {
        ::fcntl(kFirstPassedDescriptor + static_cast<int>(extra), F_SETFD, FD_CLOEXEC);
    }
    // One unusable socket refuses the whole set: returning the empty list closes all that were
    // taken.
    for (std::size_t index = 0; index < passed.size(); ++index) {
        if (!isListeningStream(passed[index].get())) {
            error = "the socket passed by systemd (descriptor " + std::to_string(kFirstPassedDescriptor + index) +
                    ") is no listening TCP socket";
            return std::vector<platform::UniqueDescriptor>{};
        }
    }
    return passed;
}

// poll also returns when a descriptor has an error or a hang-up, so the return does not prove that
// there is something to accept. A negative mostMs would wait without limit.
void waitUntilReadable(std::span<const int> descriptors, int mostMs) {
    std::vector<pollfd> watched;
    for (const int fd : descriptors) watched.push_back(pollfd{fd, POLLIN, 0});
    // An interruption only ends the wait early: the caller looks again.
    ::poll(watched.data(), watched.size(), mostMs);
}

std::optional<BoundAddress> boundAddressOf(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    BoundAddress bound{peerText(reinterpret_cast<const sockaddr*>(&address), length), 0};
    if (address.ss_family == AF_INET) {
        bound.port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    } else if (address.ss_family == AF_INET6) {
        bound.port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    } else {
        // A socket of another family, such as a Unix one, has no port to report.
        return std::nullopt;
    }
    return bound;
}

// A family other than these two gives an empty text. The buffer fits the longest IPv6 text and so
// any IPv4 one.
std::string peerText(const sockaddr* address, socklen_t) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

bool isLoopbackPeer(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

void sendWithoutDelay(int socket) {
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// shutdown leaves the descriptor open, so its number cannot be given to another socket while the
// server still uses it.
void cutConnection(int socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace display_ctl::console
