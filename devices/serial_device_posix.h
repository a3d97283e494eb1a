// Which character devices may be opened as a port: a serial line (a device
// of the sysfs class "tty") or a pseudo-terminal slave, and never /dev/tty,
// /dev/console, /dev/ptmx, a virtual console or the kernel's console.
// Decided from the device number alone, so that nothing is opened to find
// out. The programs apply one rule more at their open: never their own
// controlling terminal.
#pragma once

#include <optional>
#include <string>

#include "platform/checked_open_posix.h"

namespace devices {

enum class SerialDeviceKind { serialLine, pseudoTerminal, notSerial };

struct SerialDeviceVerdict {
    SerialDeviceKind kind = SerialDeviceKind::notSerial;
    std::string reason;  // why not, when notSerial: "not a serial port (...)"
};

SerialDeviceVerdict classifySerialDevice(unsigned major, unsigned minor);

// The port rule on an entry examined through its O_PATH descriptor, before
// anything opens it: a character device that classifySerialDevice lets in and
// that is not this program's controlling terminal. Why not, or nullopt;
// `kind` is set to the device's kind either way.
std::optional<std::string> refusePort(const platform::ExaminedEntry& entry, SerialDeviceKind& kind);

}  // namespace devices
