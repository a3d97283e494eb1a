// The device rules of serial_device_posix.h: which devices may be a port.
//
// How it works: the verdict comes from the device number alone, so nothing is
// opened to find out. Fixed majors rule out /dev/tty, /dev/console, /dev/ptmx
// and the virtual consoles and let pseudo-terminal slaves in; the kernel's
// active consoles (/sys/class/tty/console/active) are refused; anything else
// must be of the sysfs class "tty". The program's own controlling terminal
// (/proc/self/stat) is refused at the open. The consoles and the controlling
// terminal are looked up once per process (again in a child after fork()).
#include "devices/serial_device_posix.h"

#include <pthread.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/entry_reading.h"
#include "state/state_entries.h"

namespace devices {
namespace {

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

constexpr platform::EntryRule kSystemFileRule{4096, true};

// The devices the kernel writes its console to (/sys/class/tty/console/active
// names them, "tty0 ttyS0").
std::vector<DeviceNumber> findActiveConsoles() {
    std::vector<DeviceNumber> consoles;
    const platform::EntryReading active = platform::readEntry("/sys/class/tty/console/active", kSystemFileRule);
    std::istringstream names(active.bytes);
    for (std::string name; names >> name;) {
        if (name.find('/') != std::string::npos || name.starts_with('.')) continue;
        const platform::EntryReading number = platform::readEntry("/sys/class/tty/" + name + "/dev", kSystemFileRule);
        if (const auto device = parseDeviceNumber(number.bytes)) consoles.push_back(*device);
    }
    return consoles;
}

// The controlling terminal of this process: field 7 of /proc/self/stat, in the
// kernel's encoding of a device number, which major() and minor() decode.
std::optional<DeviceNumber> findControllingTerminal() {
    const platform::EntryReading stat = platform::readEntry("/proc/self/stat", kSystemFileRule);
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

}  // namespace

// Only a serial line or a pseudo-terminal slave is ever opened as the port:
// opening anything else (a memory device, a watchdog, the program's own
// terminal) could do harm by the open alone, so this is decided on the
// O_PATH descriptor first.
std::optional<std::string> refusePort(const platform::ExaminedEntry& entry, SerialDeviceKind& kind) {
    if (entry.type != platform::EntryType::characterDevice) {
        return std::string("not a serial port (") + platform::describeEntryType(entry.type) + ")";
    }
    SerialDeviceVerdict verdict = classifySerialDevice(entry.deviceMajor, entry.deviceMinor);
    kind = verdict.kind;
    if (verdict.kind == SerialDeviceKind::notSerial) return std::move(verdict.reason);
    if (isOwnControllingTerminal(DeviceNumber{entry.deviceMajor, entry.deviceMinor})) {
        return std::string("not a serial port (this program's own terminal)");
    }
    return std::nullopt;
}

SerialDeviceVerdict classifySerialDevice(unsigned major, unsigned minor) {
    const auto notSerial = [](std::string why) {
        return SerialDeviceVerdict{SerialDeviceKind::notSerial, "not a serial port (" + why + ")"};
    };
    if (major == kTtyAuxMajor && minor <= 2) return notSerial("/dev/tty, /dev/console or /dev/ptmx");
    if (major == kVirtualConsoleMajor && minor <= kLastVirtualConsoleMinor) return notSerial("a virtual console");
    if (isActiveConsole(DeviceNumber{major, minor})) return notSerial("the system console");
    if (major >= kFirstPtySlaveMajor && major <= kLastPtySlaveMajor) return {SerialDeviceKind::pseudoTerminal, {}};
    const std::string deviceClass = platform::characterDeviceClass(major, minor);
    if (deviceClass == "tty") return {SerialDeviceKind::serialLine, {}};
    return notSerial("a character device of class \"" + (deviceClass.empty() ? std::string("unknown") : deviceClass) +
                     "\"");
}

}  // namespace devices
