#include "display_sim/line_pace.h"

#include <gtest/gtest.h>

#include <chrono>

namespace display_sim {
namespace {

using std::chrono::nanoseconds;

struct LineTimeCase {
    std::size_t bytes;
    std::uint32_t baud;
    nanoseconds expected;
};

class LineTimeTest : public ::testing::TestWithParam<LineTimeCase> {};

TEST_P(LineTimeTest, TenBitsPerByteAtTheLineSpeed) {
    const auto& c = GetParam();
    EXPECT_EQ(lineTime(c.bytes, c.baud), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, LineTimeTest,
    ::testing::Values(LineTimeCase{56, 115200, nanoseconds(4'861'111)},  // a row packet: about 4.9 ms
                      LineTimeCase{1, 115200, nanoseconds(86'805)},      // the ACK byte
                      LineTimeCase{57, 115200, nanoseconds(4'947'916)},  // packet and its ACK
                      LineTimeCase{56, 9600, nanoseconds(58'333'333)},
                      LineTimeCase{56, 1'000'000, nanoseconds(560'000)},
                      LineTimeCase{0, 115200, nanoseconds(0)},
                      LineTimeCase{56, 0, nanoseconds(0)}));  // baud 0: no pacing

TEST(WaitForLine, ReturnsNoEarlierThanTheTransferWouldEnd) {
    const auto since = std::chrono::steady_clock::now();
    waitForLine(since, 56, 115200);
    EXPECT_GE(std::chrono::steady_clock::now(), since + lineTime(56, 115200));
}

TEST(WaitForLine, TimeAlreadySpentCountsTowardsTheTransfer) {
    // 56 bytes at 50 baud take 11.2 s on the line: a transfer that began an
    // hour ago has ended, so the call returns at once. Counting from the call
    // instead would take the whole 11.2 s; the bound leaves room for a loaded
    // machine and none for that.
    const auto longAgo = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_EQ(lineTime(56, 50), std::chrono::milliseconds(11'200));
    constexpr auto kAtOnce = std::chrono::seconds(3);
    const auto before = std::chrono::steady_clock::now();
    waitForLine(longAgo, 56, 50);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kAtOnce);
}

TEST(WaitForLine, NoLineSpeedMeansNoWait) {
    // Baud 0 paces nothing, even for a transfer said to begin an hour from now.
    constexpr auto kAtOnce = std::chrono::seconds(3);
    const auto before = std::chrono::steady_clock::now();
    waitForLine(before + std::chrono::hours(1), 56, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kAtOnce);
}

}  // namespace
}  // namespace display_sim
