// The console's address as text: what `serve --listen`, the socket unit and
// doctor name, and how it is written back into a URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace display_ctl::console {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8024";

// "ADDRESS:PORT": an IPv4 address, "localhost", or an IPv6 address in
// brackets ("[::1]:8024"). Port 0 asks for a free one.
struct ListenAddress {
    std::string host;  // without brackets, as the socket takes it
    std::uint16_t port = 0;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error);
bool isLoopbackAddress(std::string_view host);
// The address as a URL's authority: "127.0.0.1:8024", "[::1]:8024".
std::string authority(std::string_view host, std::uint16_t port);

}  // namespace display_ctl::console
