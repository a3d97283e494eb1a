// The line a tool prints for --version: "display_ctl 0.1.0 (git 1a2b3c4)".
#pragma once

#include <string>
#include <string_view>

#include "tessaline_version.h"

namespace common {

inline std::string versionLine(std::string_view program) {
    const std::string_view described = TESSALINE_GIT_DESCRIBE;
    std::string line = std::string(program) + " " + TESSALINE_VERSION;
    if (!described.empty()) {
        line += " (git " + std::string(described) + ")";
    }
    return line + "\n";
}

}  // namespace common
