/*
 * Watches the state directory on a thread of its own and hands out numbered snapshots. refresh is
 * the one place that reads and publishes; the constructor, the thread and poke all call it. A
 * waiter passes the generation it last saw and wakes when the current one differs or the watcher
 * stops. mutex_ guards what waiters read, while refreshing_ is taken before it and lets one
 * refresh run at a time.
 */
#include "display_ctl/console_events.h"

#include "display_ctl/console_state.h"
#include "display_ctl/port_listing.h"

namespace display_ctl::console {

StateWatcher::StateWatcher(std::filesystem::path stateDir, std::chrono::milliseconds period)
    : stateDir_(std::move(stateDir)), period_(period) {
    // Done before the thread starts, so current() has a real snapshot from the outset.
    refresh();
    thread_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
}

StateWatcher::Snapshot StateWatcher::current() const {
    const std::lock_guard lock{mutex_};
    return snapshot_;
}

std::optional<StateWatcher::Snapshot> StateWatcher::waitForChange(std::uint64_t seen,
                                                                 std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    changed_.wait_for(lock, limit, [&] { return stopping_ || snapshot_.generation != seen; });
    if (stopping_ || snapshot_.generation == seen) return std::nullopt;
    return snapshot_;
}

bool StateWatcher::stopping() const {
    const std::lock_guard lock{mutex_};
    return stopping_;
}

void StateWatcher::poke() { refresh(); }

void StateWatcher::stop() {
    {
        const std::lock_guard lock{mutex_};
        // Set under the mutex, so a waiter between its check and its sleep cannot miss the
        // wake-up.
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void StateWatcher::watch(const std::stop_token& stop) {
    std::mutex idle;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{idle};
            // The predicate is never true, so this sleeps the whole period unless a stop is
            // requested.
            wake.wait_for(lock, stop, period_, [] { return false; });
        }
        if (!stop.stop_requested()) refresh();
    }
}

void StateWatcher::refresh() {
    // Held during the reading too: otherwise a slow refresh could publish an older reading over a
    // newer one.
    const std::lock_guard looking{refreshing_};
    const std::string data = dumped(currentLiveState(stateDir_));
    // Port names come and go with adapters; the page then asks for the status.
    std::string ports;
    for (const std::string& line : listStateDirPorts(stateDir_)) ports += line + "\n";
    {
        const std::lock_guard lock{mutex_};
        if (data == snapshot_.data && ports == ports_) return;
        snapshot_.data = data;
        ports_ = ports;
        ++snapshot_.generation;
    }
    changed_.notify_all();
}

std::shared_ptr<StreamSlot> StreamSlot::take(std::atomic<int>& open, int most) {
    // A failed exchange reloads now, and the limit is checked again: with most at 4 and 3 open, of
    // two callers at once one gets the place and the other nullptr.
    int now = open.load();
    do {
        if (now >= most) return nullptr;
    } while (!open.compare_exchange_weak(now, now + 1));
    return std::shared_ptr<StreamSlot>(new StreamSlot(open));
}

std::string eventText(const std::string& data) {
    // `data` is one line: dumped JSON escapes every line end inside it.
    return "event: state\ndata: " + data.substr(0, data.find('\n')) + "\n\n";
}

}  // namespace display_ctl::console
