/*
 * Splits a host and port text at its last colon, checks both halves and returns the bare host with
 * its port, or fills the caller's error and returns nullopt. On success the error string is left
 * as it was. authority() goes the other way and puts the brackets back around an IPv6 host.
 */
#include "display_ctl/inspect/listen_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "display_ctl/inspect/ip_address_posix.h"
#include "display_ctl/store/ascii.h"

namespace display_ctl::console {

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        error = "'" + std::string(text) + "' is not ADDRESS:PORT";
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, problem] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is no digit, so 80x parses as 80 and is caught
    // by the end pointer.
    if (problem != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
        error = "port '" + std::string(portText) + "' is not a number from 0 to 65535";
        return std::nullopt;
    }
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::string name{host};
    const bool localhost = !bracketed && equalsIgnoringCase(name, "localhost");
    if (localhost) name = "127.0.0.1";
    // Brackets decide the family: ::1:8024 leaves the host ::1, which is refused because it is not
    // IPv4.
    if (bracketed ? !isIpv6Address(name) : !isIpv4Address(name)) {
        error = "'" + std::string(text.substr(0, colon)) +
                "' is not an IPv4 address, localhost or an IPv6 address in brackets";
        return std::nullopt;
    }
    return ListenAddress{name, static_cast<std::uint16_t>(port), localhost};
}

bool isLoopbackAddress(std::string_view host) { return isLoopbackIpAddress(std::string(host)); }

std::string authority(std::string_view host, std::uint16_t port) {
    const std::string name = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    return name + ":" + std::to_string(port);
}

}  // namespace display_ctl::console
