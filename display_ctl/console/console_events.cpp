#include "display_ctl/console/console_events.h"

#include "display_ctl/console/console_state.h"
#include "display_ctl/inspect/directory_watch_posix.h"
#include "display_ctl/store/file_facts_posix.h"
#include "display_ctl/inspect/port_listing.h"
#include "display_ctl/inspect/program_view.h"
#include "platform/runtime_dir.h"

namespace display_ctl::console {

namespace {

// What tells one picture file from the next: a picture played is renamed over
// the old one (a new inode), and one rewritten in place has a new time.
std::string pictureVersion(const std::filesystem::path& picture) {
    const auto facts = statFacts(picture);
    if (!facts) return {};
    return std::to_string(facts->modifiedNs) + "-" + std::to_string(facts->size) + "-" + std::to_string(facts->inode);
}

}  // namespace

nlohmann::json programsView(const std::filesystem::path& runtimeDir) {
    const std::int64_t now = nowMs();
    nlohmann::json player = programJson(readProgramView(runtimeDir, state::ProgramKind::player, now));
    if (player["picture"].is_string()) player["pictureVersion"] = pictureVersion(player["picture"].get<std::string>());
    return {{"now", now},
            {"bitmap_player", std::move(player)},
            {"midi_bridge", programJson(readProgramView(runtimeDir, state::ProgramKind::bridge, now))}};
}

StateWatcher::StateWatcher(std::filesystem::path stateDir, std::chrono::milliseconds period)
    : stateDir_(std::move(stateDir)), runtimeDir_(platform::runtimeDirectoryFor(stateDir_)), period_(period) {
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
    // Without a runtime directory to watch (none yet), the period alone.
    std::optional<DirectoryWatch> entries;
    while (!stop.stop_requested()) {
        if (!entries) entries = DirectoryWatch::open(runtimeDir_, nullptr);
        if (entries) {
            entries->waitForChange(period_);
        } else {
            std::unique_lock lock{idle};
            wake.wait_for(lock, stop, period_, [] { return false; });
        }
        if (!stop.stop_requested()) refresh();
    }
}

void StateWatcher::refresh() {
    const std::lock_guard looking{refreshing_};
    const std::string data = dumped(currentLiveState(stateDir_));
    // Port names come and go with adapters; the page then asks for the status.
    std::string ports;
    for (const std::string& line : listStateDirPorts(stateDir_)) ports += line + "\n";
    const std::string programs = dumped(programsView(runtimeDir_));
    {
        const std::lock_guard lock{mutex_};
        const bool stateChanged = data != snapshot_.data || ports != ports_;
        const bool programsChanged = programs != snapshot_.programs;
        if (!stateChanged && !programsChanged) return;
        if (stateChanged) {
            snapshot_.data = data;
            ports_ = ports;
            ++snapshot_.stateGeneration;
        }
        if (programsChanged) {
            snapshot_.programs = programs;
            ++snapshot_.programsGeneration;
        }
        ++snapshot_.generation;
    }
    changed_.notify_all();
}

std::shared_ptr<StreamSlot> StreamSlot::take(std::atomic<int>& open, int most) {
    int now = open.load();
    do {
        if (now >= most) return nullptr;
    } while (!open.compare_exchange_weak(now, now + 1));
    return std::shared_ptr<StreamSlot>(new StreamSlot(open));
}

std::string eventText(const std::string& data, std::string_view name) {
    // `data` is one line: dumped JSON escapes every line end inside it.
    return "event: " + std::string(name) + "\ndata: " + data.substr(0, data.find('\n')) + "\n\n";
}

}  // namespace display_ctl::console
