// The operator's entry <state dir>/<name> while the simulator publishes its
// pseudo-terminal there.
//
// The entry may be an operator's real port (COM3 -> /dev/ttyUSB0): it is
// replaced only when it is missing, a link to nothing or a link to a
// pseudo-terminal (another simulator's, perhaps one that crashed); anything
// else only with --force. What was there is kept aside under a hidden name
// (a hard link, so the entry never disappears; a directory is renamed) and
// put back when the simulator ends, also after unplugging and replugging.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace display_sim {

class PortEntry {
public:
    // nullopt (and `error` filled) when the entry may not be replaced or
    // cannot be kept aside.
    static std::optional<PortEntry> claim(const std::filesystem::path& entry, bool replaceAnything,
                                          std::string* error);

    PortEntry(PortEntry&& other) noexcept;
    PortEntry& operator=(PortEntry&& other) noexcept;
    PortEntry(const PortEntry&) = delete;
    PortEntry& operator=(const PortEntry&) = delete;
    ~PortEntry();  // puts back what was there, or removes a link the simulator left

private:
    PortEntry(std::filesystem::path entry, std::filesystem::path aside)
        : entry_(std::move(entry)), aside_(std::move(aside)) {}
    void putBack() noexcept;
    void removeOwnLink() const noexcept;

    std::filesystem::path entry_;  // empty once moved from
    std::filesystem::path aside_;  // empty: nothing was there
};

}  // namespace display_sim
