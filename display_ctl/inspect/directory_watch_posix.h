// inotify on a directory: wakes a reader when an entry there is written,
// renamed into place or removed, so that `display_ctl monitor` follows the
// programs' status entries without polling them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// inotify on a few directories at once, telling which entries changed: the
// console's watcher rescans only those. A directory may be added later (the
// library, once it is made). An overflowed queue says so: then everything is
// looked at again.
class ChangeWatch {
public:
    struct Changes {
        bool overflow = false;
        // The index addDirectory gave and the entry's name; a change of the
        // directory itself (removed, moved) comes with an empty name.
        // `written`: only its content changed (a regular file closed after a
        // write, or its attributes), never what kind of entry it is.
        struct Entry {
            int directory = -1;
            std::string name;
            bool written = false;
        };
        std::vector<Entry> entries;
        bool empty() const { return !overflow && entries.empty(); }
    };

    // nullopt with a reason when inotify cannot be had.
    static std::optional<ChangeWatch> open(std::string* reason);

    // The index its changes will carry, or -1 when it cannot be watched (missing).
    int addDirectory(const std::filesystem::path& dir);
    // Whether the directory of `index` is still watched.
    bool watching(int index) const;

    // Waits at most `limit` for changes and takes every one waiting; a wake()
    // ends the wait at once (with whatever changes are there).
    Changes waitForChanges(std::chrono::milliseconds limit);
    // Ends a wait now or the next one, from any thread: a watcher that stops
    // must not sleep out its longest wait first.
    void wake() const;

private:
    ChangeWatch(platform::UniqueDescriptor fd, platform::UniqueDescriptor wake)
        : fd_(std::move(fd)), wake_(std::move(wake)) {}
    void take(Changes& changes);
    platform::UniqueDescriptor fd_;
    platform::UniqueDescriptor wake_;  // an eventfd
    std::vector<int> watches_;  // by index: the watch descriptor, -1 once gone
};

}  // namespace display_ctl
