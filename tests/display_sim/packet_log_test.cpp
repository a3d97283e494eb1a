/*
 * Checks which packets a PacketLog still holds after a run of adds, and that its total does not
 * depend on what it holds. Each case builds a fresh log, adds packets numbered from 1, and
 * compares the numbers that survive in order, so a wrong drop and a wrong order both fail.
 */
#include "display_sim/packet_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace display_sim {
namespace {

std::vector<std::size_t> numbersOf(const std::vector<ReceivedPacket>& packets) {
    std::vector<std::size_t> numbers;
    for (const auto& packet : packets) numbers.push_back(packet.number);
    return numbers;
}

struct LogCase {
    const char* name;
    bool keepAll;
    std::size_t window;
    std::size_t added;
    std::vector<std::size_t> kept;
};

class PacketLogCases : public ::testing::TestWithParam<LogCase> {};

TEST_P(PacketLogCases, KeepsTheRecentWindowUnlessAskedForEveryPacket) {
    const LogCase& c = GetParam();
    PacketLog log(c.keepAll, c.window);
    for (std::size_t n = 1; n <= c.added; ++n) {
        ReceivedPacket packet;
        packet.number = n;
        log.add(packet);
    }
    // The total counts adds, not packets held: five adds to a window of 3 give a total of 5 while
    // only 3, 4 and 5 remain.
    EXPECT_EQ(log.total(), c.added);
    EXPECT_EQ(numbersOf(log.kept()), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Logs, PacketLogCases,
                         ::testing::Values(LogCase{"Empty", false, 3, 0, {}},
                                           LogCase{"BelowTheWindow", false, 3, 2, {1, 2}},
                                           LogCase{"AtTheWindow", false, 3, 3, {1, 2, 3}},
                                           LogCase{"PastTheWindowTheOldestGo", false, 3, 5, {3, 4, 5}},
                                           LogCase{"KeepAllKeepsEveryOne", true, 3, 5, {1, 2, 3, 4, 5}},
                                           LogCase{"AZeroWindowStillKeepsTheLast", false, 0, 2, {2}}),
                         [](const ::testing::TestParamInfo<LogCase>& param) { return param.param.name; });

}  // namespace
}  // namespace display_sim
