/*
 * Wraps inotify in two watchers: one tells that something changed in a single directory, the other
 * tells which entries changed in several. In the second, addDirectory() fills watches_,
 * waitForChanges() polls the inotify descriptor beside an eventfd, and take() turns raw events
 * into entries by looking their descriptors up in watches_. That table has no lock, so adding and
 * waiting belong on one thread; wake() touches just the eventfd and may come from another.
 */
#include "display_ctl/inspect/directory_watch_posix.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>

namespace display_ctl {

std::optional<DirectoryWatch> DirectoryWatch::open(const std::filesystem::path& dir, std::string* reason) {
    platform::UniqueDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid() ||
        ::inotify_add_watch(fd.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
        if (reason != nullptr) *reason = dir.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return DirectoryWatch(std::move(fd));
}

// A timeout and a failed poll, such as one interrupted by a signal, both give false. The limit
// must not be negative, which poll takes as no limit.
bool DirectoryWatch::waitForChange(std::chrono::milliseconds limit) {
    pollfd waiting{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    std::array<char, 4096> events{};
    // Ends because the descriptor is non-blocking: once the queue is empty, read fails instead of
    // waiting.
    while (::read(fd_.get(), events.data(), events.size()) > 0) {
    }
    return true;
}

namespace {

constexpr std::uint32_t kEntryChanges =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

std::optional<ChangeWatch> ChangeWatch::open(std::string* reason) {
    platform::UniqueDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) {
        if (reason != nullptr) *reason = std::string("inotify: ") + std::strerror(errno);
        return std::nullopt;
    }
    platform::UniqueDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) {
        if (reason != nullptr) *reason = std::string("eventfd: ") + std::strerror(errno);
        return std::nullopt;
    }
    return ChangeWatch(std::move(fd), std::move(wake));
}

int ChangeWatch::addDirectory(const std::filesystem::path& dir) {
    // IN_ONLYDIR makes a path that is no directory fail here rather than be watched as a file.
    const int watch = ::inotify_add_watch(fd_.get(), dir.c_str(), kEntryChanges | IN_ONLYDIR);
    if (watch < 0) return -1;
    // The same directory added twice (the runtime directory is the state
    // directory) shares its watch: its changes carry the first index.
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (watches_[i] == watch) return static_cast<int>(i);
    }
    // Slots are not reused: a directory removed and made again gets a new index, while its old
    // slot keeps -1 and the other indexes stay valid.
    watches_.push_back(watch);
    return static_cast<int>(watches_.size() - 1);
}

bool ChangeWatch::watching(int index) const {
    return index >= 0 && static_cast<std::size_t>(index) < watches_.size() && watches_[index] >= 0;
}

ChangeWatch::Changes ChangeWatch::waitForChanges(std::chrono::milliseconds limit) {
    Changes changes;
    std::array<pollfd, 2> waiting{pollfd{fd_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    // A negative limit becomes 0, since poll would otherwise wait without end.
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
    if (ready > 0 && (waiting[0].revents & POLLIN) != 0) take(changes);
    return changes;
}

void ChangeWatch::wake() const {
    // The count stays raised: every later wait ends at once too, as a
    // stopping watcher wants.
    const std::uint64_t one = 1;
    // The write can be refused when the counter is full, but then it is raised already and the
    // wait ends anyway.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void ChangeWatch::take(Changes& changes) {
    alignas(inotify_event) std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t length = ::read(fd_.get(), buffer.data(), buffer.size());
        if (length <= 0) return;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(length);) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof(inotify_event);
            // event.len counts the padding after the name: "mode.txt" takes 16 bytes with its
            // zeros, so the next event starts 32 bytes on.
            at += sizeof(inotify_event) + event.len;
            // Must come before the lookup: an overflow event carries descriptor -1, which would
            // match the slot of a directory that is gone.
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                changes.overflow = true;
                continue;
            }
            const auto found = std::find(watches_.begin(), watches_.end(), event.wd);
            if (found == watches_.end()) continue;
            const int index = static_cast<int>(found - watches_.begin());
            // Clearing the slot also drops the IN_IGNORED that follows a removal, because its
            // descriptor is no longer found; one removal gives one entry.
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                *found = -1;
                changes.entries.push_back({index, std::string(), false});
                continue;
            }
            // A new file closed after writing gives two entries: the creation with false, then the
            // close with true.
            const bool written = (event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) != 0 &&
                                 (event.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) == 0;
            changes.entries.push_back({index, event.len > 0 ? std::string(name) : std::string(), written});
        }
    }
}

}  // namespace display_ctl
