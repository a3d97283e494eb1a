// Console control: the handler runs on the signal thread; when it declines the
// event the process ends by that very signal, with standard output flushed.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "devices/console_control.h"
#include "tests/support/wait.h"

namespace {

class ConsoleControlDeathTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the death-test child: a declining handler that reports on stderr.
[[noreturn]] void declineAndWait(int signal) {
    const auto mainThread = std::this_thread::get_id();
    devices::installConsoleControl([mainThread](int event) {
        std::fprintf(stderr, "handler got %d on %s thread\n", event,
                     std::this_thread::get_id() == mainThread ? "the main" : "its own");
        return false;
    });
    ::kill(::getpid(), signal);
    for (;;) ::pause();
}

TEST_P(ConsoleControlDeathTest, DecliningHandlerEndsTheProcessByTheSignal) {
    const int signal = GetParam();
    EXPECT_EXIT(declineAndWait(signal), ::testing::KilledBySignal(signal),
                "handler got " + std::to_string(signal) + " on its own thread");
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleControlDeathTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGINT    ? "SIGINT"
                                                : param.param == SIGTERM ? "SIGTERM"
                                                                        : "SIGHUP");
                         });

// Runs in the death-test child: the first event is handled, the second declined.
[[noreturn]] void handleOnceThenDecline() {
    static std::atomic<int> calls{0};
    devices::installConsoleControl([](int) { return ++calls == 1; });
    ::kill(::getpid(), SIGINT);
    if (!test_support::waitUntil([] { return calls.load() == 1; })) std::_Exit(3);
    std::fprintf(stderr, "still running after a handled event\n");
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
}

TEST(ConsoleControlHandledDeathTest, AHandledEventLetsTheProcessRunOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(handleOnceThenDecline(), ::testing::KilledBySignal(SIGTERM), "still running after a handled event");
}

}  // namespace
