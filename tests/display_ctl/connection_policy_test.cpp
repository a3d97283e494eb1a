// The console's connection policy: the cap in all and per peer off this
// machine, who is cut at the cap, and the whole-request deadline.
#include "display_ctl/console/connection_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace display_ctl::console {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const ConnectionPolicy::Clock::time_point kStart{};

// Connection n: a key the policy only compares, never follows; socket n + 100.
ConnectionPolicy::Key key(int n) { return reinterpret_cast<ConnectionPolicy::Key>(static_cast<std::uintptr_t>(0x1000 + n)); }
int socketOf(int n) { return n + 100; }

// Takes connection `n` from `address`, as the server does when admitted.
bool connect(ConnectionPolicy& policy, int n, const std::string& address, bool offMachine,
             std::vector<int>* cut = nullptr) {
    ConnectionPolicy::Admission admission = policy.admit(address, offMachine);
    if (cut != nullptr) *cut = admission.cut;
    if (admission.take) policy.started(key(n), socketOf(n), address, offMachine, kStart);
    return admission.take;
}

TEST(ConnectionPolicy, APeerOffThisMachineHasItsOwnCapLoopbackOnlyTheOneInAll) {
    ConnectionPolicy policy{{.most = 10, .perPeer = 2, .requestDeadline = 10s}};
    EXPECT_TRUE(connect(policy, 0, "192.0.2.7", true));
    EXPECT_TRUE(connect(policy, 1, "192.0.2.7", true));
    EXPECT_FALSE(connect(policy, 2, "192.0.2.7", true));  // its third
    EXPECT_TRUE(connect(policy, 3, "192.0.2.8", true));   // another peer
    for (int n = 4; n < 8; ++n) EXPECT_TRUE(connect(policy, n, "127.0.0.1", false)) << n;
    policy.closed(key(0));
    EXPECT_TRUE(connect(policy, 2, "192.0.2.7", true));  // room again once one closed
    EXPECT_EQ(policy.live(), 7);
}

TEST(ConnectionPolicy, AtTheCapTheOldestWithoutTheTokenIsCutForTheNewcomer) {
    ConnectionPolicy policy{{.most = 3, .perPeer = 8, .requestDeadline = 10s}};
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(connect(policy, n, "127.0.0.1", false));
    policy.tokenShown(key(0));  // the operator's page
    std::vector<int> cut;
    EXPECT_TRUE(connect(policy, 3, "127.0.0.1", false, &cut));
    EXPECT_THAT(cut, ElementsAre(socketOf(1)));  // 0 showed the token; 1 is the oldest without it
    EXPECT_EQ(policy.live(), 3);

    policy.setAside(key(2));  // a waiting event stream is not cut either
    EXPECT_TRUE(connect(policy, 4, "127.0.0.1", false, &cut));
    EXPECT_THAT(cut, ElementsAre(socketOf(3)));

    policy.tokenShown(key(4));
    EXPECT_FALSE(connect(policy, 5, "127.0.0.1", false, &cut));  // nobody may go: refused
    EXPECT_THAT(cut, IsEmpty());
    EXPECT_EQ(policy.live(), 3);
}

TEST(ConnectionPolicy, ARequestNotInWithinItsDeadlineIsCutUnlessAnsweredOrWaiting) {
    ConnectionPolicy policy{{.most = 10, .perPeer = 8, .requestDeadline = 10s}};
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(connect(policy, n, "127.0.0.1", false));
    policy.answering(key(1));
    policy.setAside(key(2));
    policy.requestEnded(key(3), kStart + 8s);  // its next request began at 8 s

    EXPECT_THAT(policy.overdue(kStart + 10s), IsEmpty());  // the deadline itself is still in time
    EXPECT_THAT(policy.overdue(kStart + 11s), ElementsAre(socketOf(0)));
    EXPECT_THAT(policy.overdue(kStart + 11s), IsEmpty());  // a cut one is not cut again
    EXPECT_THAT(policy.overdue(kStart + 19s), ElementsAre(socketOf(3)));

    // The answer done, the waiting stream woken: both have a deadline again.
    policy.requestEnded(key(1), kStart + 20s);
    EXPECT_THAT(policy.takeSetAside(), ElementsAre(key(2)));
    EXPECT_THAT(policy.takeSetAside(), IsEmpty());
    EXPECT_THAT(policy.overdue(kStart + 25s), ElementsAre(socketOf(2)));
    EXPECT_THAT(policy.overdue(kStart + 31s), ElementsAre(socketOf(1)));
    EXPECT_EQ(policy.live(), 0);
}

TEST(ConnectionPolicy, ACutConnectionNoLongerCountsTowardsTheCap) {
    ConnectionPolicy policy{{.most = 2, .perPeer = 8, .requestDeadline = 1s}};
    ASSERT_TRUE(connect(policy, 0, "127.0.0.1", false));
    ASSERT_TRUE(connect(policy, 1, "127.0.0.1", false));
    EXPECT_THAT(policy.overdue(kStart + 2s), UnorderedElementsAre(socketOf(0), socketOf(1)));
    std::vector<int> cut;
    EXPECT_TRUE(connect(policy, 2, "127.0.0.1", false, &cut));
    EXPECT_THAT(cut, IsEmpty());
}

}  // namespace
}  // namespace display_ctl::console
