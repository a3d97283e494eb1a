#include "platform/status_entry.h"

#include <charconv>

namespace platform {

std::optional<std::uint64_t> startTimeFromStat(std::string_view statText) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
    // the fields are counted from the last ')'.
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statText.substr(close + 1);
    // Field 3 (state) is the first after the parenthesis; start time is field 22.
    constexpr int kFieldsToSkip = 22 - 3;
    for (int skipped = 0; skipped <= kFieldsToSkip; ++skipped) {
        const auto first = rest.find_first_not_of(' ');
        if (first == std::string_view::npos) return std::nullopt;
        rest = rest.substr(first);
        if (skipped == kFieldsToSkip) break;
        const auto end = rest.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        rest = rest.substr(end);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc{} || end == rest.data()) return std::nullopt;
    return value;
}

}  // namespace platform
