#include "platform/status_entry.h"

#include <charconv>
#include <cstring>

#include "platform/file_placement.h"

namespace platform {

bool replaceEntryAtomically(const std::filesystem::path& path, std::string_view bytes, std::string* reason) {
    if (!publishingAvailable()) return true;
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    int error = 0;
    const PlacementDirectory dir = PlacementDirectory::open(directory, error);
    if (!dir.valid()) {
        if (reason != nullptr) *reason = path.string() + ": cannot open its directory: " + std::strerror(error);
        return false;
    }
    // No fsync of the file or the directory: see the header.
    const PlacementResult placed = placeFile(dir, path.filename().string(), bytes,
                                             PlacementRule{.mode = 0664, .syncFile = false, .syncDirectory = false});
    if (!placed.placed() && reason != nullptr) *reason = placed.error;
    return placed.placed();
}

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
