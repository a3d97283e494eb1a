// Waiting for an event in a test: poll a condition instead of sleeping a
// fixed time. The limit is generous (sanitizer builds on a shared machine are
// slow); a passing test never waits for it.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds kDefaultWaitLimit{20000};
inline constexpr std::chrono::milliseconds kPollInterval{2};

// Calls predicate() about every 2 ms until it returns true (then returns true)
// or `limit` has passed (then returns false after one last check).
template <typename Predicate>
bool waitUntil(Predicate&& predicate, std::chrono::milliseconds limit = kDefaultWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(predicate());
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace test_support
