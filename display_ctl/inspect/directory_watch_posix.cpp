#include "display_ctl/inspect/directory_watch_posix.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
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

bool DirectoryWatch::waitForChange(std::chrono::milliseconds limit) {
    pollfd waiting{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    std::array<char, 4096> events{};
    while (::read(fd_.get(), events.data(), events.size()) > 0) {
    }
    return true;
}

}  // namespace display_ctl
