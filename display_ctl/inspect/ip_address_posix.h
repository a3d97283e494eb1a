// IP addresses as text, read by the system's inet_pton: what --listen and
// the Host header's check take.
#pragma once

#include <string>

namespace display_ctl::console {

bool isIpv4Address(const std::string& host);
bool isIpv6Address(const std::string& host);  // without brackets
// 127.0.0.0/8 or ::1.
bool isLoopbackIpAddress(const std::string& host);

}  // namespace display_ctl::console
