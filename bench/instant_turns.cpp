/*
 * Times one host program against a device in a scratch directory and returns the delay from ACK to
 * packet for the turns in the window. The directory is prepared before the device and host start
 * in it. Failed set-up or a missing first row ends the whole process, so an empty result means
 * only that no packet fell in the window.
 */
#include "bench/instant_turns.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/instant_device.h"

namespace bench {
namespace {

[[noreturn]] void giveUp(const std::string& why) {
    std::fprintf(stderr, "host_bench: %s\n", why.c_str());
    std::exit(2);
}

constexpr std::chrono::milliseconds kWarmUp{300};
constexpr std::chrono::milliseconds kFirstRowLimit{20000};
// The host's standard output is drained in batches, as in the throughput stage.
constexpr std::chrono::milliseconds kDrainPause{10};

}  // namespace

std::vector<double> instantTurnMicros(const std::vector<std::string>& host,
                                      const std::function<void(const ScratchDir&)>& prepare,
                                      std::chrono::milliseconds window) {
    ScratchDir dir;
    if (dir.path().empty()) giveUp("cannot make a scratch directory");
    prepare(dir);
    std::string error;
    const auto device = InstantDevice::start(dir.path() / "COM3", &error);
    if (!device) giveUp(error);
    std::vector<std::string> argv = host;
    for (std::string& argument : argv) {
        // Only the first @DIR in an argument is replaced: with /tmp/a, @DIR/x becomes /tmp/a/x.
        if (const auto at = argument.find("@DIR"); at != std::string::npos) argument.replace(at, 4, dir.path().string());
    }
    auto child = Program::start(argv, {{"TESSALINE_DIR", dir.path().string()}}, {}, {}, kDrainPause, &error);
    if (!child) giveUp(error);
    const auto firstLimit = Clock::now() + kFirstRowLimit;
    while (device->packetCount() == 0) {
        if (Clock::now() > firstLimit) giveUp("no row arrived from " + host.front() + ": " + child->lastErrorLine());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Counted from the first row's arrival, however long start-up took, so the earliest turns stay
    // out of the sample.
    std::this_thread::sleep_for(kWarmUp);
    const auto from = Clock::now();
    std::this_thread::sleep_for(window);
    const auto to = Clock::now();
    child->stop();
    std::vector<double> micros;
    for (const InstantDevice::Turn& turn : device->turns()) {
        // Chosen by when the packet was read, both ends included: an ACK written 0.1 ms before the
        // window and answered 0.1 ms into it counts, as 200 microseconds.
        if (turn.packetRead < from || turn.packetRead > to) continue;
        micros.push_back(std::chrono::duration<double, std::micro>(turn.packetRead - turn.ackWritten).count());
    }
    return micros;
}

}  // namespace bench
