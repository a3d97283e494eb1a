// The line speeds a port may be set to, and the speed file that asks for one.
//
// How it works: a fixed table pairs each termios speed constant with its baud
// rate, both ways. <state directory>/<name>.speed holds a plain integer such
// as 115200; it is read as every state-directory entry is (bounded, never
// through a link), and a speed outside the table, or an entry that is not a
// regular file, makes the open fail (and be retried) rather than run the line
// at a speed nobody asked for.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

namespace devices {

// The termios constant of a speed in baud; nullopt when the table lacks it.
std::optional<speed_t> speedConstant(unsigned long baud);

// The line speed in baud of a termios speed constant; 0 when unknown.
unsigned long baudOf(speed_t constant);

struct SpeedSetting {
    std::optional<speed_t> speed;  // nullopt: no speed file, keep the line's speed
    std::string error;             // not empty: the speed file is unusable
};

// Reads <state directory>/<name>.speed for the bare port name `name`.
SpeedSetting configuredSpeed(std::string_view name);

}  // namespace devices
