// POSIX serial backend: the open of a port and the descriptor's life.
//
// How it works: the name is resolved (a path, the state directory's entry,
// COMn or /dev/<name>), the entry examined on an O_PATH descriptor by the
// device rules (serial_device_posix.cpp) and only then opened,
// non-blocking so that open() never waits for a carrier. The port is taken
// with flock and TIOCEXCL, the latter recorded in the exit registry
// (serial_exit_posix.cpp), made raw (raw_line_posix.cpp) at the
// speed its .speed file asks (serial_speed_posix.cpp). An open that finds the
// port locked may keep its descriptor (BusyPort), so the next attempt only
// asks for the lock again. Reads, writes and the drain at close are
// serial_line_io_posix.cpp.
#include "devices/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "devices/output_drain.h"
#include "devices/raw_line_posix.h"
#include "devices/serial_device_posix.h"
#include "devices/serial_exit.h"
#include "devices/serial_line_io_posix.h"
#include "devices/serial_speed_posix.h"
#include "platform/checked_open_posix.h"
#include "platform/state_dir.h"

namespace devices {
namespace {

std::string describeFailure(std::string_view name, const std::string& path, const std::string& reason) {
    std::string text(name);
    text += " (";
    text += path;
    text += "): ";
    text += reason;
    return text;
}

// A name like "COM12" and the number in it (12); nullopt for anything else.
std::optional<unsigned> comPortNumber(std::string_view name) {
    constexpr std::string_view prefix = "COM";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc{} || end != digits.data() + digits.size() || number == 0) return std::nullopt;
    return number;
}

bool isPathName(std::string_view name) { return name.find('/') != std::string_view::npos; }

// A USB adapter otherwise holds every one-byte ACK back for its latency timer
// (16 ms). Drivers without the setting refuse: no error. A pseudo-terminal
// never has it, which its device number already says, so it is not asked;
// a flag already set is not set again.
void requestLowLatency(int fd, SerialDeviceKind kind) noexcept {
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
    if (kind == SerialDeviceKind::pseudoTerminal) return;
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#else
    (void)fd;
    (void)kind;
#endif
}

// Owns a descriptor while open() sets it up. Exclusivity is a flag of the line,
// not of the descriptor: a failed open gives it back only if this open took it,
// never when the port was refused because another holder has it.
class OpeningDescriptor {
public:
    explicit OpeningDescriptor(int fd) noexcept : fd_(fd) {}
    ~OpeningDescriptor() {
        if (fd_ < 0) return;
        if (exclusive_) releaseAndUnregister(fd_);
        ::close(fd_);
    }
    OpeningDescriptor(const OpeningDescriptor&) = delete;
    OpeningDescriptor& operator=(const OpeningDescriptor&) = delete;

    // Registered with the flag, so the signal thread can release it from then on.
    int takeExclusive() {
        const int error = takeExclusiveRegistered(fd_);
        exclusive_ = error == 0;
        return error;
    }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Takes `fd` over when it owns none yet.
    void adopt(int fd) noexcept {
        if (fd_ < 0) fd_ = fd;
    }

private:
    int fd_;
    bool exclusive_ = false;
};

// The port's entry, examined and opened (O_PATH, the refusal, then the open
// through /proc/self/fd), with the path it was found at.
struct PortEntry {
    std::string path;
    platform::CheckedOpen checked;
    std::string refusal;  // why it was refused (checked.state == notRegular)
    SerialDeviceKind kind = SerialDeviceKind::notSerial;
};

PortEntry openPortEntryAt(std::string path) {
    PortEntry port;
    port.path = std::move(path);
    port.checked = platform::openCheckedEntry(port.path, platform::LinkLookup::followAtOnce, O_RDWR | O_NOCTTY | O_NONBLOCK,
                                    [&port](const platform::ExaminedEntry& entry) {
                                        auto why = refusePort(entry, port.kind);
                                        if (why) port.refusal = *why;
                                        return why;
                                    });
    return port;
}

// resolvePortPath() and the open in one lookup where the state directory's
// entry is there, as it is while a port is in use: the entry is opened
// straight away, and only when nothing could be looked up there does the
// name's device path (rule 3) come into question.
PortEntry openPortEntry(std::string_view name) {
    if (isPathName(name)) return openPortEntryAt(std::string(name));
    const std::filesystem::path stateEntry = platform::stateDirectory() / std::string(name);
    PortEntry port = openPortEntryAt(stateEntry.string());
    if (port.checked.entry.type != platform::EntryType::none) return port;  // it exists: it wins
    std::string path = resolvePortPath(name, platform::stateDirectory());
    if (path == port.path) return port;
    return openPortEntryAt(std::move(path));
}

}  // namespace


std::string resolvePortPath(std::string_view name, const std::filesystem::path& stateDir) {
    if (isPathName(name)) return std::string(name);
    const std::filesystem::path entry = stateDir / std::string(name);
    std::error_code error;
    // symlink_status: a link whose target is gone (an unplugged adapter) still
    // wins, so the caller waits for it instead of opening some other device.
    if (std::filesystem::exists(std::filesystem::symlink_status(entry, error))) return entry.string();
    if (const auto number = comPortNumber(name)) return "/dev/ttyS" + std::to_string(*number - 1);
    return "/dev/" + std::string(name);
}

void BusyPort::reset() noexcept {
    if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

namespace {

// Whether the entry a busy port was opened through still names that device:
// the same device number is the same verdict of the port rule.
bool stillNamesDevice(const std::string& path, std::uint64_t device) {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && S_ISCHR(now.st_mode) && static_cast<std::uint64_t>(now.st_rdev) == device;
}

// A port is kept busy only when its entry is the one a later open looks at
// first (a path, or the state directory's entry): rule 3's device path is
// looked up again, since an entry made meanwhile would win over it.
bool keepableEntry(std::string_view name, const std::string& path) {
    return isPathName(name) || path == (platform::stateDirectory() / std::string(name)).string();
}

}  // namespace

std::optional<SerialPort> SerialPort::open(std::string_view name, std::string* error, bool* busy,
                                           BusyPort* waiting) {
    if (busy != nullptr) *busy = false;
    std::string path;
    const auto fail = [&](const std::string& reason) -> std::optional<SerialPort> {
        if (error != nullptr) *error = describeFailure(name, path, reason);
        return std::nullopt;
    };
    const auto failBusy = [&]() {
        if (busy != nullptr) *busy = true;
        return fail(platform::systemReason(EBUSY));
    };

    int fd = -1;
    SerialDeviceKind kind = SerialDeviceKind::notSerial;
    if (waiting != nullptr && waiting->kept() && stillNamesDevice(waiting->path_, waiting->device_)) {
        path = waiting->path_;
        if (::flock(static_cast<int>(waiting->handle_), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return failBusy();
            waiting->reset();  // anything else: the whole road below decides
        } else {
            kind = waiting->pseudoTerminal_ ? SerialDeviceKind::pseudoTerminal : SerialDeviceKind::serialLine;
            fd = static_cast<int>(std::exchange(waiting->handle_, BusyPort::kNone));
        }
    }
    if (waiting != nullptr) waiting->reset();
    OpeningDescriptor opening(fd);

    const SpeedSetting speed = isPathName(name) ? SpeedSetting{} : configuredSpeed(name);
    if (!speed.error.empty()) {
        if (path.empty()) path = resolvePortPath(name, platform::stateDirectory());
        return fail(speed.error);
    }
    if (fd < 0) {
        PortEntry entry = openPortEntry(name);
        path = std::move(entry.path);
        kind = entry.kind;
        platform::CheckedOpen& checked = entry.checked;
        if (checked.state == platform::EntryState::notRegular) return fail(entry.refusal);
        if (!checked.descriptor.valid()) {
            const int cause = checked.error != 0 ? checked.error : ENOENT;
            if (busy != nullptr) *busy = cause == EBUSY;  // TIOCEXCL of another holder
            return fail(platform::systemReason(cause));
        }
        fd = checked.descriptor.release();
        opening.adopt(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int cause = errno;
            if (cause != EWOULDBLOCK) return fail(platform::systemReason(cause));
            if (waiting != nullptr && keepableEntry(name, path)) {
                waiting->handle_ = opening.release();
                waiting->path_ = path;
                waiting->device_ = makedev(checked.entry.deviceMajor, checked.entry.deviceMinor);
                waiting->pseudoTerminal_ = kind == SerialDeviceKind::pseudoTerminal;
            }
            return failBusy();
        }
    }
    // Every terminal takes TIOCEXCL, so this also tells a non-terminal apart.
    if (const int refused = opening.takeExclusive(); refused != 0) {
        return fail(refused == ENOTTY ? "not a serial port (not a terminal)" : platform::systemReason(refused));
    }

    const RawLineResult raw =
        makeLineRaw(fd, speed.speed ? std::optional<unsigned>(static_cast<unsigned>(*speed.speed)) : std::nullopt);
    if (raw.error != 0) return fail(platform::systemReason(raw.error));
    requestLowLatency(fd, kind);

    // The descriptor stays non-blocking: every read and write waits with poll,
    // bounded, so a line that takes no bytes never holds a write for ever.
    return SerialPort(opening.release(), baudOf(static_cast<speed_t>(raw.outputSpeed)));
}

void SerialPort::discardAndClose() noexcept {
    if (handle_ == kNoHandle) return;
    ::tcflush(static_cast<int>(handle_), TCOFLUSH);
    closeNow();
}

CloseResult SerialPort::closeNow() noexcept {
    if (handle_ == kNoHandle) return CloseResult::delivered;
    const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
    releaseAndUnregister(fd);
    // The speed set at open is the line's: no need to ask it again.
    const bool discarded = outputStillQueued(fd, baud_, kLineGrace);
    if (discarded) ::tcflush(fd, TCOFLUSH);
    ::close(fd);  // also releases the flock
    return discarded ? CloseResult::discarded : CloseResult::delivered;
}

ChunkRead SerialPort::readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    if (buffer.empty()) return {ReadStatus::timeout, 0};
    const int fd = static_cast<int>(handle_);
    beginReading(fd);
    const ChunkRead chunk = readSomeNow(fd, buffer, timeout);
    endReading(fd, chunk.status == ReadStatus::byte);
    return chunk;
}

WriteStatus SerialPort::writeAll(std::span<const std::uint8_t> bytes) {
    const int fd = static_cast<int>(handle_);
    beginWriting(fd);
    const WriteStatus status = writeAllNow(fd, bytes, writeDeadline(bytes.size()));
    endWriting(fd);
    return status;
}


}  // namespace devices
