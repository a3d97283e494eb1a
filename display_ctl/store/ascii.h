// ASCII text as HTTP headers and addresses compare it: letters without case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace display_ctl {

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace display_ctl
