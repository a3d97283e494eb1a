// Windows leaves no exclusivity behind a closed handle: nothing to release.
#include "devices/serial_exit.h"

namespace devices {

void releaseOpenPortsForExit(std::chrono::milliseconds /*answerLimit*/) noexcept {}

}  // namespace devices
