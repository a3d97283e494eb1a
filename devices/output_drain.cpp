#include "devices/output_drain.h"

#include <algorithm>

namespace devices {
namespace {

// Bounds of the pause between two looks at the queue: a fast line is looked
// at often without spinning, a slow one no more than every 10 ms.
constexpr std::chrono::microseconds kDrainPauseShortest{100};
constexpr std::chrono::microseconds kDrainPauseLongest{10'000};
// A driver that queues bytes but not its speed: look every millisecond.
constexpr std::chrono::microseconds kDrainPauseUnknownSpeed{1000};

// About the time the queued bytes take on the line, so that a packet on a slow
// line costs no more than its own line time.
std::chrono::microseconds drainPause(std::size_t queuedBytes, unsigned long baud) noexcept {
    if (baud == 0) return kDrainPauseUnknownSpeed;
    return std::clamp(lineTime(queuedBytes, baud), kDrainPauseShortest, kDrainPauseLongest);
}

}  // namespace

std::chrono::microseconds lineTime(std::size_t count, unsigned long baud) noexcept {
    const unsigned long speed = baud == 0 ? kSlowestUsualBaud : baud;
    return std::chrono::microseconds(static_cast<long long>(count) * 10'000'000LL / static_cast<long long>(speed));
}

bool outputStillQueuedAfterDrain(OutputQueue& queue, unsigned long baud, std::chrono::milliseconds grace) noexcept {
    std::optional<std::size_t> queued = queue.queuedBytes();
    if (!queued || *queued == 0) return false;
    const auto deadline = queue.now() + lineTime(*queued, baud) + grace;
    for (;;) {
        if (queue.now() >= deadline) return true;
        queue.pause(drainPause(*queued, baud));
        queued = queue.queuedBytes();
        if (!queued || *queued == 0) return false;
    }
}

}  // namespace devices
