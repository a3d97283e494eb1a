// POSIX serial backend: a tty descriptor, taken exclusively and made raw.
//
// The descriptor is opened non-blocking so that open() never waits for a
// carrier, and stays so: every read and write waits with poll(), bounded. Every open descriptor is recorded in a small registry so that the
// signal thread can release TIOCEXCL on all of them before the process ends.
#include "devices/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <sstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "state/state_entries.h"
#include "platform/checked_open_posix.h"
#include "platform/console_output.h"
#include "platform/entry_reading.h"
#include "devices/output_drain.h"
#include "devices/raw_line_posix.h"
#include "devices/serial_device_posix.h"
#include "platform/state_dir.h"

namespace platform {
namespace {

constexpr std::intptr_t kNoHandle = -1;

// The descriptors this process has open as serial ports, and what each is in
// the middle of, so that the way out after a signal can let an ACK already
// read get its packet and then release every port; once it has begun, no
// thread starts anything new on a port.
struct PortActivity {
    bool answerDue = false;  // a byte was read; its packet may follow
    bool writing = false;
};

struct OpenPortRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, PortActivity> ports;
    bool leaving = false;
};

OpenPortRegistry& openPorts() {
    // Never destroyed: the signal thread may use it while main's statics go.
    static auto* registry = new OpenPortRegistry;
    return *registry;
}

// Once the process is on its way out, the thread that wanted the port waits
// here until the process ends.
void waitForTheEnd(std::unique_lock<std::mutex>& lock) {
    for (;;) openPorts().changed.wait(lock);
}

// Takes TIOCEXCL and records the descriptor in one step, so that the way out
// either sees the flag or the open never sets it.
int takeExclusiveRegistered(int fd) {
    OpenPortRegistry& registry = openPorts();
    const std::lock_guard lock(registry.mutex);
    if (registry.leaving) return EINTR;
    if (::ioctl(fd, TIOCEXCL) != 0) return errno;
    registry.ports[fd] = {};
    return 0;
}

// Releases exclusivity and forgets the descriptor in one step under the lock,
// so the signal thread never touches a descriptor number after it was closed
// (and possibly reused for something else).
void releaseAndUnregister(int fd) noexcept {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    if (registry.leaving) {
        // Nothing is due on a port given up: the way out need not wait for it.
        if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second = {};
        registry.changed.notify_all();
        waitForTheEnd(lock);
    }
    ::ioctl(fd, TIOCNXCL);
    registry.ports.erase(fd);
    registry.changed.notify_all();
}

// Marks the start of a read (nothing is due any more) or of a write (allowed
// on the way out only when it answers a byte already read).
void beginReading(int fd) {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second.answerDue = false;
    registry.changed.notify_all();
    if (registry.leaving) waitForTheEnd(lock);
}

void endReading(int fd, bool gotByte) {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    if (registry.leaving) waitForTheEnd(lock);  // read after the signal: not answered
    if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second.answerDue = gotByte;
}

void beginWriting(int fd) {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    const auto found = registry.ports.find(fd);
    if (registry.leaving && (found == registry.ports.end() || !found->second.answerDue)) waitForTheEnd(lock);
    if (found != registry.ports.end()) found->second.writing = true;
}

void endWriting(int fd) {
    OpenPortRegistry& registry = openPorts();
    const std::lock_guard lock(registry.mutex);
    if (auto found = registry.ports.find(fd); found != registry.ports.end()) found->second = {};
    registry.changed.notify_all();
}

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

struct SpeedEntry {
    unsigned long baud;
    speed_t constant;
};
constexpr std::array kSpeeds{
    SpeedEntry{50, B50},         SpeedEntry{75, B75},         SpeedEntry{110, B110},
    SpeedEntry{134, B134},       SpeedEntry{150, B150},       SpeedEntry{200, B200},
    SpeedEntry{300, B300},       SpeedEntry{600, B600},       SpeedEntry{1200, B1200},
    SpeedEntry{1800, B1800},     SpeedEntry{2400, B2400},     SpeedEntry{4800, B4800},
    SpeedEntry{9600, B9600},     SpeedEntry{19200, B19200},   SpeedEntry{38400, B38400},
    SpeedEntry{57600, B57600},   SpeedEntry{115200, B115200}, SpeedEntry{230400, B230400},
#if defined(B460800)
    SpeedEntry{460800, B460800},
#endif
#if defined(B500000)
    SpeedEntry{500000, B500000},   SpeedEntry{576000, B576000},   SpeedEntry{921600, B921600},
    SpeedEntry{1000000, B1000000}, SpeedEntry{1152000, B1152000}, SpeedEntry{1500000, B1500000},
    SpeedEntry{2000000, B2000000}, SpeedEntry{2500000, B2500000}, SpeedEntry{3000000, B3000000},
    SpeedEntry{3500000, B3500000}, SpeedEntry{4000000, B4000000},
#endif
};
std::optional<speed_t> speedConstant(unsigned long baud) {
    const auto* found = std::find_if(kSpeeds.begin(), kSpeeds.end(),
                                     [baud](const SpeedEntry& entry) { return entry.baud == baud; });
    if (found == kSpeeds.end()) return std::nullopt;
    return found->constant;
}

// The line speed in baud of a termios speed constant; 0 when unknown.
unsigned long baudOf(speed_t constant) {
    const auto* found = std::find_if(kSpeeds.begin(), kSpeeds.end(),
                                     [constant](const SpeedEntry& entry) { return entry.constant == constant; });
    return found == kSpeeds.end() ? 0 : found->baud;
}

struct SpeedSetting {
    std::optional<speed_t> speed;  // nullopt: no speed file, keep the line's speed
    std::string error;             // not empty: the speed file is unusable
};

// Reads <state directory>/<name>.speed, a plain integer such as 115200. Only
// bare names have one: a path is not an entry of the state directory. An
// entry that is not a regular file, or cannot be opened, is unusable as an
// unsupported speed is: the open fails and is retried.
SpeedSetting configuredSpeed(std::string_view name) {
    if (isPathName(name)) return {};
    const std::filesystem::path file = state::speedPath(stateDirectory(), name);
    const EntryReading reading = readEntry(file, state::kSpeedRule);
    if (reading.state == EntryState::missing) return {};
    if (reading.state == EntryState::notRegular || reading.state == EntryState::cannotOpen) {
        return {std::nullopt, reading.reason};
    }
    const std::string_view value = state::trimBlanks(reading.bytes);
    unsigned long baud = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), baud);
    std::optional<speed_t> constant;
    if (error == std::errc{} && end == value.data() + value.size()) constant = speedConstant(baud);
    if (!constant) {
        return {std::nullopt, "unsupported line speed \"" + std::string(value) + "\" in " + file.string()};
    }
    return {constant, {}};
}

struct DeviceNumber {
    unsigned major;
    unsigned minor;
    friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// "4:64" as sysfs writes a device number.
std::optional<DeviceNumber> parseDeviceNumber(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    DeviceNumber number{};
    const std::string_view majorText = text.substr(0, colon);
    const std::string_view minorText = state::trimBlanks(text.substr(colon + 1));
    if (std::from_chars(majorText.data(), majorText.data() + majorText.size(), number.major).ec != std::errc{} ||
        std::from_chars(minorText.data(), minorText.data() + minorText.size(), number.minor).ec != std::errc{}) {
        return std::nullopt;
    }
    return number;
}

constexpr EntryRule kSystemFileRule{4096, true};

// The devices the kernel writes its console to (/sys/class/tty/console/active
// names them, "tty0 ttyS0").
std::vector<DeviceNumber> findActiveConsoles() {
    std::vector<DeviceNumber> consoles;
    const EntryReading active = readEntry("/sys/class/tty/console/active", kSystemFileRule);
    std::istringstream names(active.bytes);
    for (std::string name; names >> name;) {
        if (name.find('/') != std::string::npos || name.starts_with('.')) continue;
        const EntryReading number = readEntry("/sys/class/tty/" + name + "/dev", kSystemFileRule);
        if (const auto device = parseDeviceNumber(number.bytes)) consoles.push_back(*device);
    }
    return consoles;
}

// The controlling terminal of this process: field 7 of /proc/self/stat, in the
// kernel's encoding of a device number, which major() and minor() decode.
std::optional<DeviceNumber> findControllingTerminal() {
    const EntryReading stat = readEntry("/proc/self/stat", kSystemFileRule);
    const std::size_t nameEnd = stat.bytes.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.bytes.substr(nameEnd + 1));
    std::string field;
    constexpr int kTtyField = 5;  // state, ppid, pgrp, session, tty_nr
    for (int i = 0; i < kTtyField && fields >> field; ++i) {
    }
    unsigned long long encoded = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), encoded).ec != std::errc{} || encoded == 0) {
        return std::nullopt;
    }
    const auto number = static_cast<dev_t>(encoded);
    return DeviceNumber{major(number), minor(number)};
}

// The terminals a port may never be: the kernel's consoles and this
// program's own controlling terminal.
struct SystemTerminals {
    std::vector<DeviceNumber> consoles;
    std::optional<DeviceNumber> controlling;
};

// Neither changes while the program runs: the kernel's consoles are set up
// as it boots, and this process never takes a controlling terminal (every
// open here is O_NOCTTY). So they are looked up once, when the first port is
// examined, instead of through /sys and /proc at every open and every retry.
// A child made by fork() (a test starting a session of its own) looks again.
class SystemTerminalsCache {
public:
    static SystemTerminalsCache& instance() {
        // Never destroyed, as the port registry: a thread may still examine
        // a port while main's statics go.
        static auto* cache = [] {
            auto* made = new SystemTerminalsCache;
            ::pthread_atfork(nullptr, nullptr, [] { instance().staleInChild_.store(true); });
            return made;
        }();
        return *cache;
    }

    template <typename Question>
    bool ask(Question question) {
        const std::lock_guard lock(mutex_);
        if (staleInChild_.exchange(false) || !found_) {
            found_ = SystemTerminals{findActiveConsoles(), findControllingTerminal()};
        }
        return question(*found_);
    }

private:
    std::mutex mutex_;
    std::optional<SystemTerminals> found_;
    std::atomic<bool> staleInChild_{false};
};

bool isActiveConsole(DeviceNumber device) {
    return SystemTerminalsCache::instance().ask([device](const SystemTerminals& terminals) {
        return std::find(terminals.consoles.begin(), terminals.consoles.end(), device) != terminals.consoles.end();
    });
}

bool isOwnControllingTerminal(DeviceNumber device) {
    return SystemTerminalsCache::instance().ask(
        [device](const SystemTerminals& terminals) { return terminals.controlling == device; });
}

constexpr unsigned kTtyAuxMajor = 5;          // /dev/tty, /dev/console, /dev/ptmx: 5:0 to 5:2
constexpr unsigned kVirtualConsoleMajor = 4;  // tty0 to tty63: 4:0 to 4:63
constexpr unsigned kLastVirtualConsoleMinor = 63;
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

// Only a serial line or a pseudo-terminal slave is ever opened as the port:
// opening anything else (a memory device, a watchdog, the program's own
// terminal) could do harm by the open alone, so this is decided on the
// O_PATH descriptor first.
std::optional<std::string> refusePort(const ExaminedEntry& entry, SerialDeviceKind& kind) {
    if (entry.type != EntryType::characterDevice) {
        return std::string("not a serial port (") + describeEntryType(entry.type) + ")";
    }
    SerialDeviceVerdict verdict = classifySerialDevice(entry.deviceMajor, entry.deviceMinor);
    kind = verdict.kind;
    if (verdict.kind == SerialDeviceKind::notSerial) return std::move(verdict.reason);
    if (isOwnControllingTerminal(DeviceNumber{entry.deviceMajor, entry.deviceMinor})) {
        return std::string("not a serial port (this program's own terminal)");
    }
    return std::nullopt;
}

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

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000'000));
}

// The tty driver's output queue (TIOCOUTQ), as the drain sees it.
class TtyOutputQueue final : public OutputQueue {
public:
    explicit TtyOutputQueue(int fd) noexcept : fd_(fd) {}
    std::optional<std::size_t> queuedBytes() noexcept override {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return std::nullopt;
        return static_cast<std::size_t>(std::max(queued, 0));
    }
    std::chrono::steady_clock::time_point now() noexcept override { return std::chrono::steady_clock::now(); }
    void pause(std::chrono::microseconds length) noexcept override {
        flushHeldOutput();
        std::this_thread::sleep_for(length);
    }

private:
    int fd_;
};

// Lets the queued output leave for its time on the line at `baud` (0: the
// port's speed, asked of the line) plus `grace`; returns whether anything is
// still queued.
bool outputStillQueued(int fd, unsigned long baud, std::chrono::milliseconds grace) noexcept {
    termios settings{};
    if (baud == 0 && ::tcgetattr(fd, &settings) == 0) baud = baudOf(::cfgetospeed(&settings));
    TtyOutputQueue queue(fd);
    return outputStillQueuedAfterDrain(queue, baud, grace);
}

ChunkRead readSomeNow(int fd, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A byte already there (the device answered at once) is taken without a
    // poll; anything else goes the waiting road below, lines written first.
    if (const ssize_t count = ::read(fd, buffer.data(), buffer.size()); count > 0) {
        return {ReadStatus::byte, static_cast<std::size_t>(count)};
    }
    flushHeldOutput();
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, remainingMilliseconds(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {ReadStatus::deviceGone, 0};
        }
        if (ready == 0) return {ReadStatus::timeout, 0};
        // Data still buffered is delivered even when the line has hung up.
        if ((watch.revents & POLLIN) != 0) {
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count > 0) return {ReadStatus::byte, static_cast<std::size_t>(count)};
            if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // Readable yet nothing to read, or EIO: a hung-up line answers every
            // read at once, so calling this a missing byte would spin.
            return {ReadStatus::deviceGone, 0};
        }
        return {ReadStatus::deviceGone, 0};  // POLLHUP, POLLERR or POLLNVAL
    }
}

WriteStatus writeAllNow(int fd, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            flushHeldOutput();
            pollfd watch{fd, POLLOUT, 0};
            const int ready = ::poll(&watch, 1, remainingMilliseconds(deadline));
            if (ready < 0 && errno != EINTR) return WriteStatus::deviceGone;
            if (ready == 0) return WriteStatus::stuck;  // the line took nothing more in time
            if ((watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return WriteStatus::deviceGone;
            continue;
        }
        return WriteStatus::deviceGone;  // EIO after an unplug, hang-up, ...
    }
    return WriteStatus::written;
}

// The port's entry, examined and opened (O_PATH, the refusal, then the open
// through /proc/self/fd), with the path it was found at.
struct PortEntry {
    std::string path;
    CheckedOpen checked;
    std::string refusal;  // why it was refused (checked.state == notRegular)
    SerialDeviceKind kind = SerialDeviceKind::notSerial;
};

PortEntry openPortEntryAt(std::string path) {
    PortEntry port;
    port.path = std::move(path);
    port.checked = openCheckedEntry(port.path, LinkLookup::followAtOnce, O_RDWR | O_NOCTTY | O_NONBLOCK,
                                    [&port](const ExaminedEntry& entry) {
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
    const std::filesystem::path stateEntry = stateDirectory() / std::string(name);
    PortEntry port = openPortEntryAt(stateEntry.string());
    if (port.checked.entry.type != EntryType::none) return port;  // it exists: it wins
    std::string path = resolvePortPath(name, stateDirectory());
    if (path == port.path) return port;
    return openPortEntryAt(std::move(path));
}

}  // namespace

SerialDeviceVerdict classifySerialDevice(unsigned major, unsigned minor) {
    const auto notSerial = [](std::string why) {
        return SerialDeviceVerdict{SerialDeviceKind::notSerial, "not a serial port (" + why + ")"};
    };
    if (major == kTtyAuxMajor && minor <= 2) return notSerial("/dev/tty, /dev/console or /dev/ptmx");
    if (major == kVirtualConsoleMajor && minor <= kLastVirtualConsoleMinor) return notSerial("a virtual console");
    if (isActiveConsole(DeviceNumber{major, minor})) return notSerial("the system console");
    if (major >= kFirstPtySlaveMajor && major <= kLastPtySlaveMajor) return {SerialDeviceKind::pseudoTerminal, {}};
    const std::string deviceClass = characterDeviceClass(major, minor);
    if (deviceClass == "tty") return {SerialDeviceKind::serialLine, {}};
    return notSerial("a character device of class \"" + (deviceClass.empty() ? std::string("unknown") : deviceClass) +
                     "\"");
}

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
    return isPathName(name) || path == (stateDirectory() / std::string(name)).string();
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
        return fail(systemReason(EBUSY));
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

    const SpeedSetting speed = configuredSpeed(name);
    if (!speed.error.empty()) {
        if (path.empty()) path = resolvePortPath(name, stateDirectory());
        return fail(speed.error);
    }
    if (fd < 0) {
        PortEntry entry = openPortEntry(name);
        path = std::move(entry.path);
        kind = entry.kind;
        CheckedOpen& checked = entry.checked;
        if (checked.state == EntryState::notRegular) return fail(entry.refusal);
        if (!checked.descriptor.valid()) {
            const int cause = checked.error != 0 ? checked.error : ENOENT;
            if (busy != nullptr) *busy = cause == EBUSY;  // TIOCEXCL of another holder
            return fail(systemReason(cause));
        }
        fd = checked.descriptor.release();
        opening.adopt(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int cause = errno;
            if (cause != EWOULDBLOCK) return fail(systemReason(cause));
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
        return fail(refused == ENOTTY ? "not a serial port (not a terminal)" : systemReason(refused));
    }

    const RawLineResult raw =
        makeLineRaw(fd, speed.speed ? std::optional<unsigned>(static_cast<unsigned>(*speed.speed)) : std::nullopt);
    if (raw.error != 0) return fail(systemReason(raw.error));
    requestLowLatency(fd, kind);

    // The descriptor stays non-blocking: every read and write waits with poll,
    // bounded, so a line that takes no bytes never holds a write for ever.
    return SerialPort(opening.release(), baudOf(static_cast<speed_t>(raw.outputSpeed)));
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), baud_(other.baud_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        closeNow();
        handle_ = std::exchange(other.handle_, kNoHandle);
        baud_ = other.baud_;
    }
    return *this;
}

SerialPort::~SerialPort() { closeNow(); }

CloseResult SerialPort::close() noexcept { return closeNow(); }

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

ByteRead SerialPort::readByte(std::chrono::milliseconds timeout) {
    std::uint8_t value = 0;
    const ChunkRead chunk = readSome(std::span(&value, 1), timeout);
    return {chunk.status, chunk.status == ReadStatus::byte ? value : std::uint8_t{0}};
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

std::chrono::steady_clock::time_point SerialPort::writeDeadline(std::size_t count) const noexcept {
    return std::chrono::steady_clock::now() + lineTime(count, baud_) + kLineGrace;
}

long long SerialPort::descriptorNumber() const noexcept { return static_cast<long long>(handle_); }

void releaseOpenPortsForExit(std::chrono::milliseconds answerLimit) noexcept {
    OpenPortRegistry& registry = openPorts();
    std::unique_lock lock(registry.mutex);
    registry.leaving = true;
    // An ACK already read gets its packet; that write has its own deadline.
    registry.changed.wait_for(lock, answerLimit, [&registry] {
        return std::none_of(registry.ports.begin(), registry.ports.end(), [](const auto& entry) {
            return entry.second.answerDue || entry.second.writing;
        });
    });
    // The descriptors stay open for the kernel to close as the process ends:
    // another thread may still be inside poll() or read() on one, and closing
    // it under that thread would let the number be reused beneath it. With the
    // output flushed, that last close has nothing to wait for.
    for (const auto& [fd, activity] : registry.ports) {
        if (outputStillQueued(fd, 0, kExitLineGrace)) ::tcflush(fd, TCOFLUSH);
        ::ioctl(fd, TIOCNXCL);
        ::flock(fd, LOCK_UN);
    }
    registry.ports.clear();
}

}  // namespace platform
