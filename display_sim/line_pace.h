// The pace of a real serial line, for a simulator that should not be faster
// than the device it stands in for.
//
// How it works: an asynchronous serial line sends every byte as 10 bits (start
// bit, 8 data bits, stop bit), so N bytes at B baud take N * 10 / B seconds:
// a 56-byte row packet at 115200 baud takes about 4.86 ms, the 1-byte ACK about
// 87 us. lineTime() computes that; waitForLine() waits until a transfer that
// began at a given moment would have ended, so time already spent (reading the
// packet, drawing it) counts towards it and the pace does not drift.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace display_sim {

inline constexpr unsigned kBitsPerByte = 10;

// Time `bytes` take on a line of `baud` bits per second; zero when baud is 0
// (no pacing).
[[nodiscard]] std::chrono::nanoseconds lineTime(std::size_t bytes, std::uint32_t baud);

// Sleeps until since + lineTime(bytes, baud); returns at once when that moment
// has passed or baud is 0.
void waitForLine(std::chrono::steady_clock::time_point since, std::size_t bytes, std::uint32_t baud);

}  // namespace display_sim
