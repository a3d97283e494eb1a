/*
 * Reads one entry in two opens: the first only names it, so its type can be checked, and the
 * second reads it through that same descriptor. Any failure leaves with a state and a reason but
 * no bytes. Both descriptors close themselves on every return.
 */
#include "platform/entry_reading_fallback.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Not copyable, because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

EntryReading failed(EntryState state, const std::filesystem::path& path, const std::string& why) {
    return {state, {}, path.string() + ": " + why};
}

}  // namespace

EntryReading readEntry(const std::filesystem::path& path, EntryRule rule) {
    const int pathFlags = O_PATH | O_CLOEXEC | (rule.followLinks ? 0 : O_NOFOLLOW);
    const Descriptor entry(::open(path.c_str(), pathFlags));
    if (entry.get() < 0) {
        // Saved first, since the lstat below may overwrite errno.
        const int openError = errno;
        struct stat info {};
        // A dangling link fails to open with ENOENT, yet lstat finds the link itself, so it counts
        // as cannotOpen and not as missing.
        const bool named = ::lstat(path.c_str(), &info) == 0;
        return failed(named ? EntryState::cannotOpen : EntryState::missing, path, std::strerror(openError));
    }
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) return failed(EntryState::cannotOpen, path, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return failed(EntryState::notRegular, path, "not a regular file");
    const std::string viaProc = "/proc/self/fd/" + std::to_string(entry.get());
    // The first descriptor must still be open here, as the /proc name refers to it; a rename of
    // the path meanwhile changes nothing.
    const Descriptor file(::open(viaProc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return failed(EntryState::cannotOpen, path, std::strerror(errno));
    EntryReading reading{EntryState::ok, std::string(rule.bound, '\0'), {}};
    std::size_t filled = 0;
    // A read may return less than asked, so only zero ends the file: with a bound of 256 and 100
    // bytes present, filled stops at 100 and the padding is cut off below.
    while (filled < rule.bound) {
        const ssize_t got = ::read(file.get(), reading.bytes.data() + filled, rule.bound - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(EntryState::cannotOpen, path, std::strerror(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    reading.bytes.resize(filled);
    return reading;
}

}  // namespace platform
