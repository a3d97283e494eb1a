// The close's drain decision, driven by a fake output queue on its own clock:
// a pseudo-terminal never reports queued output, so a slow line is made here,
// one that takes `bytesPerSecond` bytes a second.
#include "devices/output_drain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PacedQueue final : public devices::OutputQueue {
public:
    explicit PacedQueue(double bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}

    void write(std::size_t count) { queued_ += count; }
    void cannotTell() { knows_ = false; }
    [[nodiscard]] std::chrono::microseconds elapsed() const { return elapsed_; }
    [[nodiscard]] std::size_t stillQueued() const { return queued_; }

    std::optional<std::size_t> queuedBytes() noexcept override {
        if (!knows_) return std::nullopt;
        return queued_;
    }
    Clock::time_point now() noexcept override { return Clock::time_point{} + elapsed_; }
    void pause(std::chrono::microseconds length) noexcept override {
        elapsed_ += length;
        carried_ += bytesPerSecond_ * std::chrono::duration<double>(length).count();
        const auto left = static_cast<std::size_t>(carried_);
        const std::size_t taken = left < queued_ ? left : queued_;
        queued_ -= taken;
        carried_ -= static_cast<double>(taken);
    }

private:
    double bytesPerSecond_;
    double carried_ = 0;
    std::size_t queued_ = 0;
    bool knows_ = true;
    std::chrono::microseconds elapsed_{0};
};

constexpr std::size_t kPacket = 56;

// The player's close: a row counts as delivered when its close drained; one
// that did not is sent again. Returns how often each of `rows` went out.
std::vector<int> sendsPerRow(PacedQueue& line, unsigned long baud, int rows) {
    std::vector<int> sends;
    for (int row = 0; row < rows; ++row) {
        int count = 0;
        bool delivered = false;
        while (!delivered && count < 5) {
            line.write(kPacket);
            ++count;
            delivered = !devices::outputStillQueuedAfterDrain(line, baud, devices::kLineGrace);
        }
        sends.push_back(count);
    }
    return sends;
}

TEST(OutputDrain, ASlowLineDeliversEachRowOnce) {
    // 300 baud takes 30 bytes a second: a packet needs about 1.9 s on the line.
    PacedQueue line(30);
    EXPECT_EQ(sendsPerRow(line, 300, 4), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(line.stillQueued(), 0U);
    EXPECT_GE(line.elapsed(), 4 * 1800ms);
}

struct DrainCase {
    const char* title;
    unsigned long baud;  // what the port says its speed is (0: unknown)
    double takes;        // bytes a second the line really takes
    bool stillQueued;
    std::chrono::milliseconds waitsAtLeast;
    std::chrono::milliseconds waitsAtMost;
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.title; }

class OutputDrainCase : public ::testing::TestWithParam<DrainCase> {};

TEST_P(OutputDrainCase, WaitsForTheLineTimePlusTheGraceAndNoLonger) {
    const DrainCase& c = GetParam();
    PacedQueue line(c.takes);
    line.write(kPacket);
    EXPECT_EQ(devices::outputStillQueuedAfterDrain(line, c.baud, devices::kLineGrace), c.stillQueued);
    EXPECT_GE(line.elapsed(), c.waitsAtLeast);
    EXPECT_LE(line.elapsed(), c.waitsAtMost);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputDrainCase,
    ::testing::Values(
        // 56 bytes at 11520 bytes a second: about 5 ms.
        DrainCase{"AFastLineDrainsInItsLineTime", 115200, 11520, false, 4ms, 20ms},
        DrainCase{"ASlowLineDrainsInItsLineTime", 300, 30, false, 1800ms, 1900ms},
        // Flow control held off: the packet's 1.87 s on the line plus a second, then it is discarded.
        DrainCase{"AStuckSlowLineGivesUpAfterItsLineTimePlusASecond", 300, 0, true, 2860ms, 2890ms},
        DrainCase{"AStuckFastLineGivesUpAfterASecond", 115200, 0, true, 1004ms, 1020ms},
        // An unknown speed counts as 9600 baud: 58 ms for the packet.
        DrainCase{"AStuckLineOfUnknownSpeedGivesUpAfterItsLineTimeAt9600PlusASecond", 0, 0, true, 1058ms, 1062ms},
        // A line slower than it says (a wrong speed entry) is still cut off, never waited for without end.
        DrainCase{"ALineSlowerThanItsSpeedIsCutOff", 9600, 30, true, 1058ms, 1070ms}),
    [](const ::testing::TestParamInfo<DrainCase>& param) { return param.param.title; });

TEST(OutputDrain, AnEmptyQueueOrOneThatCannotBeAskedIsDeliveredAtOnce) {
    PacedQueue empty(0);
    EXPECT_FALSE(devices::outputStillQueuedAfterDrain(empty, 300, devices::kLineGrace));
    PacedQueue unknown(0);
    unknown.write(kPacket);
    unknown.cannotTell();
    EXPECT_FALSE(devices::outputStillQueuedAfterDrain(unknown, 300, devices::kLineGrace));
    EXPECT_EQ(empty.elapsed() + unknown.elapsed(), 0us);
}

TEST(OutputDrain, TheWayOutAfterASignalGivesHalfASecondBeyondTheLineTime) {
    PacedQueue stuck(0);
    stuck.write(kPacket);
    EXPECT_TRUE(devices::outputStillQueuedAfterDrain(stuck, 300, devices::kExitLineGrace));
    EXPECT_GE(stuck.elapsed(), 2360ms);
    EXPECT_LE(stuck.elapsed(), 2390ms);
}

TEST(LineTime, IsTenBitsAByteAtTheSpeedOr9600WhenUnknown) {
    EXPECT_EQ(devices::lineTime(56, 300), 1'866'666us);
    EXPECT_EQ(devices::lineTime(56, 115200), 4861us);
    EXPECT_EQ(devices::lineTime(56, 0), devices::lineTime(56, 9600));
}

}  // namespace
