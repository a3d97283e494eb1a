// inotify on a directory: wakes a reader when an entry there is written,
// renamed into place or removed, so that `display_ctl monitor` follows the
// programs' status entries without polling them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_descriptor_posix.h"

namespace display_ctl {

class DirectoryWatch {
public:
    // nullopt with a reason when the directory cannot be watched.
    static std::optional<DirectoryWatch> open(const std::filesystem::path& dir, std::string* reason);

    // Waits at most `limit` for a change; true when there was one. The events
    // waiting are all taken: one wake per burst.
    bool waitForChange(std::chrono::milliseconds limit);

private:
    explicit DirectoryWatch(platform::UniqueDescriptor fd) : fd_(std::move(fd)) {}
    platform::UniqueDescriptor fd_;
};

}  // namespace display_ctl
