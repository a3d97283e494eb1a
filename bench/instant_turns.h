// ACK -> packet with a device that ACKs at once (InstantDevice): the host's
// whole road from one packet to the next (close, the mode file, the user
// pattern, the open and its checks, the ACK read, the packet written), timed
// by the device, so that a host's own cost shows whatever the line's pace.
//
// How this works: a fresh state directory, prepared by the caller, with the
// device published as <dir>/COM3; the host (a child process, "@DIR" in its
// arguments replaced by the directory) runs against it; after a warm-up, the
// turns of the packets read within the window are kept, in microseconds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace bench {

[[nodiscard]] std::vector<double> instantTurnMicros(const std::vector<std::string>& host,
                                                    const std::function<void(const ScratchDir&)>& prepare,
                                                    std::chrono::milliseconds window);

}  // namespace bench
