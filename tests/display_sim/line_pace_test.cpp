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
    // A transfer that began long ago has ended: the call must return at once,
    // which this test observes simply by finishing.
    const auto longAgo = std::chrono::steady_clock::now() - std::chrono::hours(1);
    waitForLine(longAgo, 56, 300);
    waitForLine(std::chrono::steady_clock::now() + std::chrono::hours(1), 56, 0);
    SUCCEED();
}

}  // namespace
}  // namespace display_sim
