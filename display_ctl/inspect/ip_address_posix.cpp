/*
 * Passes the text to inet_pton and takes a return of 1 alone as a match, so malformed or empty
 * text counts as no address.
 */
#include "display_ctl/inspect/ip_address_posix.h"

#include <arpa/inet.h>

namespace display_ctl::console {

bool isIpv4Address(const std::string& host) {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIpv6Address(const std::string& host) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

bool isLoopbackIpAddress(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace display_ctl::console
