// The console's address as text: what `serve --listen`, the socket unit and
// doctor name, and how it is written back into a URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace display_ctl::console {

// Both loopback addresses: a browser asked for localhost may try either
// first, and whoever held the other would be asked in our place.
inline constexpr std::string_view kDefaultListen = "localhost:8024";
inline constexpr std::string_view kIpv6Loopback = "::1";

// "ADDRESS:PORT": an IPv4 address, "localhost", or an IPv6 address in
// brackets ("[::1]:8024"). Port 0 asks for a free one. "localhost" is
// 127.0.0.1 and ::1 on the same port.
struct ListenAddress {
    std::string host;  // without brackets, as the socket takes it
    std::uint16_t port = 0;
    bool alsoIpv6Loopback = false;  // localhost: [::1] on the same port too
};
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error);
bool isLoopbackAddress(std::string_view host);
// The address as a URL's authority: "127.0.0.1:8024", "[::1]:8024".
std::string authority(std::string_view host, std::uint16_t port);

}  // namespace display_ctl::console
