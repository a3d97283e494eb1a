#include "devices/raw_line_posix.h"

#include <sys/ioctl.h>

#if defined(__linux__)
// The kernel's own termios (not the C library's, which is larger and is
// converted by tcsetattr); the two headers cannot meet in one file.
#include <asm/termbits.h>
#else
#include <termios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace devices {
namespace {

template <typename Settings>
bool sameSettings(const Settings& a, const Settings& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

template <typename Settings>
void makeRaw(Settings& settings) {
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                               IXOFF | IXANY);
#if defined(IUCLC)
    settings.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | HUPCL);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

}  // namespace

#if defined(__linux__)

RawLineResult makeLineRaw(int fd, std::optional<unsigned> speed) {
    RawLineResult result;
    struct termios settings {};
    if (::ioctl(fd, TCGETS, &settings) != 0) {
        result.error = errno;
        return result;
    }
    const struct termios found = settings;
    makeRaw(settings);
    if (speed) {
        if ((*speed & ~static_cast<unsigned>(CBAUD)) != 0) {
            result.speedRefused = true;
            result.error = EINVAL;
            return result;
        }
        // The output speed; an input speed field of zero means "the same"
        // (what cfsetispeed and cfsetospeed with one speed amount to).
        settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
        settings.c_cflag |= static_cast<tcflag_t>(*speed);
    }
    // A line left raw by the last open (the driver keeps its settings) needs
    // no second setting. TCSETS is TCSANOW: what the device has already sent
    // (perhaps its ACK) is kept.
    if (!sameSettings(found, settings) && ::ioctl(fd, TCSETS, &settings) != 0) {
        result.error = errno;
        return result;
    }
    result.outputSpeed = static_cast<unsigned>(settings.c_cflag & CBAUD);
    return result;
}

#else

RawLineResult makeLineRaw(int fd, std::optional<unsigned> speed) {
    RawLineResult result;
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        result.error = errno;
        return result;
    }
    makeRaw(settings);
    if (speed && (::cfsetispeed(&settings, static_cast<speed_t>(*speed)) != 0 ||
                  ::cfsetospeed(&settings, static_cast<speed_t>(*speed)) != 0)) {
        result.speedRefused = true;
        result.error = errno;
        return result;
    }
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        result.error = errno;
        return result;
    }
    result.outputSpeed = static_cast<unsigned>(::cfgetospeed(&settings));
    return result;
}

#endif

}  // namespace devices
