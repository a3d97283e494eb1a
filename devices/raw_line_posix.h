// Making a port's line raw with one read and one write of its settings.
//
// The C library's tcsetattr() on this system reads the settings before and
// after writing them, so tcgetattr() then tcsetattr() asks the driver four
// times for what one read and one write decide. On Linux the settings are
// read and written with the driver's own calls (TCGETS, TCSETS) instead;
// elsewhere through termios.
#pragma once

#include <optional>

namespace devices {

// Raw, 8-bit clean, no flow control by software, modem lines ignored, DTR
// kept up on close (HUPCL cleared). Speed, parity, stop bits and hardware flow
// control stay as the operator set them, unless `speed` (a termios B...
// constant) is given. Applied at once, without flushing what was received.
struct RawLineResult {
    int error = 0;               // errno of the failed step, 0 when the line is raw
    unsigned outputSpeed = 0;    // the output speed now set (a B... constant)
    bool speedRefused = false;   // `speed` is not one the driver's settings can hold
};
RawLineResult makeLineRaw(int fd, std::optional<unsigned> speed);

}  // namespace devices
