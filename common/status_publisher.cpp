#include "common/status_publisher.h"

#include <cstdlib>
#include <cstring>

#include "platform/console_output.h"
#include "platform/runtime_dir.h"
#include "platform/status_entry.h"

namespace common {

namespace {

// The rows a second are counted over about this much of the recent past.
constexpr std::chrono::seconds kRateWindow{2};

bool publishingWanted() {
    const char* setting = std::getenv("TESSALINE_PUBLISH");
    return platform::publishingAvailable() && !(setting != nullptr && std::strcmp(setting, "0") == 0);
}

}  // namespace

StatusPublisher::StatusPublisher(state::ProgramKind kind, const ProgramActivity& activity)
    : kind_(kind), activity_(activity) {}

StatusPublisher::~StatusPublisher() { end(); }

void StatusPublisher::start() {
    if (!publishingWanted()) return;
    // Under the lock: the signal thread may call end() at any moment, and end()
    // must see either nothing started or all of it.
    const std::scoped_lock lock(mutex_);
    const std::string fileName(kind_ == state::ProgramKind::player ? state::kPlayerStatusFileName
                                                                   : state::kBridgeStatusFileName);
    path_ = platform::runtimeDirectory() / fileName;
    const platform::ProcessIdentity self = platform::currentProcess();
    identity_.kind = kind_;
    identity_.pid = self.pid;
    identity_.processStart = self.startTime;
    identity_.startedAtMs = wallClockMs();
    publish(false);
    thread_ = std::thread([this] { run(); });
}

void StatusPublisher::end() {
    {
        const std::scoped_lock lock(mutex_);
        if (path_.empty() || stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    publish(true);
}

void StatusPublisher::run() {
    std::unique_lock lock(mutex_);
    std::chrono::milliseconds period = kRenewal;
    while (!stopping_) {
        wake_.wait_for(lock, period, [this] { return stopping_; });
        if (stopping_) break;
        lock.unlock();
        period = publish(false);
        lock.lock();
    }
}

double StatusPublisher::rowsPerSecond(std::uint64_t rowsSent) {
    const auto now = std::chrono::steady_clock::now();
    samples_.emplace_back(now, rowsSent);
    while (samples_.size() > 2 && now - samples_.front().first > kRateWindow) samples_.pop_front();
    const auto& [since, rowsThen] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - since).count();
    return seconds > 0 ? static_cast<double>(rowsSent - rowsThen) / seconds : 0.0;
}

std::chrono::milliseconds StatusPublisher::publish(bool ended) {
    // One writer at a time: the thread, or end() (also from the signal thread).
    const std::scoped_lock lock(publishMutex_);
    if (ended_) return kRenewal;
    state::ProgramStatus status = identity_;
    activity_.fill(status);
    status.rowsPerSecond = ended ? 0.0 : rowsPerSecond(status.rowsSent);
    status.renewedAtMs = wallClockMs();
    if (ended) {
        status.state = state::ProgramState::ended;
        ended_ = true;
    }
    std::string reason;
    if (platform::replaceEntryAtomically(path_, state::formatProgramStatus(status), &reason)) {
        // Never waits for standard output: the way out ends the publisher
        // before it abandons a stalled output.
        if (failing_) platform::writeDiagnosticWithoutWaiting(path_.string() + ": the status entry is written again\n");
        failing_ = false;
    } else if (!failing_) {
        failing_ = true;
        platform::writeDiagnosticWithoutWaiting("the status entry cannot be written (" + reason +
                                                "); the program goes on without it\n");
    }
    return status.state == state::ProgramState::sending ? kRenewal : kWaitingRenewal;
}

}  // namespace common
