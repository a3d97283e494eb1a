/*
 * Turns a byte count and a baud rate into a duration, and sleeps towards an absolute deadline
 * built from it.
 */
#include "display_sim/line_pace.h"

#include <thread>

namespace display_sim {

std::chrono::nanoseconds lineTime(std::size_t bytes, std::uint32_t baud) {
    if (baud == 0) return std::chrono::nanoseconds::zero();
    constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
    // Multiplying before dividing keeps the precision: 1 byte at 115200 baud is 10 * 1e9 / 115200
    // = 86805 ns, truncated.
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes) * kBitsPerByte;
    // bits * 1e9 stays far below 2^64 for any packet a simulator handles.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(bits * kNanosPerSecond / baud));
}

void waitForLine(std::chrono::steady_clock::time_point since, std::size_t bytes, std::uint32_t baud) {
    const auto duration = lineTime(bytes, baud);
    if (duration == std::chrono::nanoseconds::zero()) return;
    std::this_thread::sleep_until(since + duration);
}

}  // namespace display_sim
