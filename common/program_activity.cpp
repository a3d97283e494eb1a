/*
 * Collects what the program is doing and hands out a copy on request. State, row count, ACK time
 * and the live flag are relaxed atomics, while places, texts and table lines share one mutex. A
 * pass is announced first and takes effect when its row 0 is delivered.
 */
#include "common/program_activity.h"

#include <chrono>

namespace common {

void ProgramActivity::portOpened() {
    auto expected = state_.load(std::memory_order_relaxed);
    // A failed exchange reloads expected, so a lineStuck stored by another thread in the meantime
    // ends the loop. A plain load and store could overwrite it.
    while (expected != state::ProgramState::lineStuck &&
           !state_.compare_exchange_weak(expected, state::ProgramState::sending, std::memory_order_relaxed)) {
    }
}

void ProgramActivity::openFailed(bool busy) {
    setState(busy ? state::ProgramState::waitingForPort : state::ProgramState::deviceGone);
}

void ProgramActivity::rowDelivered() {
    rowsSent_.fetch_add(1, std::memory_order_relaxed);
    lastAckMs_.store(wallClockMs(), std::memory_order_relaxed);
    // Unconditional, unlike portOpened(), so a delivered packet also ends lineStuck.
    setState(state::ProgramState::sending);
}

void ProgramActivity::setPicture(std::string picture) {
    const std::scoped_lock lock(textsMutex_);
    picture_ = std::move(picture);
}

void ProgramActivity::passBegins(state::PassPicture picture) {
    const std::scoped_lock lock(textsMutex_);
    nextPass_ = std::move(picture);
}

void ProgramActivity::pictureRowDelivered(int row) {
    const std::scoped_lock lock(textsMutex_);
    if (row == 0) {
        ++pass_;
        // Copied, not moved, so row 0 delivered again without a new passBegins() still has its
        // picture.
        passPicture_ = nextPass_;
    }
    row_ = row;
}

void ProgramActivity::patternBegins(std::span<const int> numbers) {
    const std::scoped_lock lock(textsMutex_);
    patternNumbers_.assign(numbers.begin(), numbers.end());
    // -1 means that no row of this pattern has been delivered yet, since 0 is a real row.
    patternRow_ = -1;
}

void ProgramActivity::patternRowDelivered(int row) {
    const std::scoped_lock lock(textsMutex_);
    patternRow_ = row;
}

void ProgramActivity::patternEnds() {
    const std::scoped_lock lock(textsMutex_);
    patternNumbers_.clear();
    patternRow_ = -1;
}

void ProgramActivity::setInputs(std::vector<int> inputs) {
    const std::scoped_lock lock(textsMutex_);
    inputs_ = std::move(inputs);
}

void ProgramActivity::tableLine(std::string_view line, int note, int velocity) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::scoped_lock lock(textsMutex_);
    lines_.emplace_back(line);
    if (lines_.size() > state::kStatusTableLines) lines_.pop_front();
    // Counts every line ever added, including those already dropped from the front, so it keeps
    // growing once the deque is full.
    ++lineSequence_;
    // Note 60 at velocity 100 is kept as "60 100"; the default note of -1 leaves the previous text
    // standing.
    if (note >= 0) lastNote_ = std::to_string(note) + " " + std::to_string(velocity);
}

void ProgramActivity::setOnTimes(std::span<const std::uint16_t> onTimes) {
    const std::scoped_lock lock(textsMutex_);
    onTimes_.assign(onTimes.begin(), onTimes.end());
}

void ProgramActivity::fill(state::ProgramStatus& status) const {
    // These loads happen before the lock and independently of each other, so the row count may
    // differ by a delivery from the place copied below.
    status.state = state_.load(std::memory_order_relaxed);
    status.rowsSent = rowsSent_.load(std::memory_order_relaxed);
    status.lastAckMs = lastAckMs_.load(std::memory_order_relaxed);
    status.live = live_.load(std::memory_order_relaxed);
    const std::scoped_lock lock(textsMutex_);
    status.picture = picture_;
    status.pass = pass_;
    status.row = row_;
    status.passPicture = passPicture_;
    status.patternRow = patternRow_;
    status.patternNumbers = patternNumbers_;
    status.inputs = inputs_;
    status.lastNote = lastNote_;
    status.onTimes = onTimes_;
    status.lineSequence = lineSequence_;
    status.lines.assign(lines_.begin(), lines_.end());
}

ProgramActivity& programActivity() {
    static ProgramActivity activity;
    return activity;
}

// Uses the system clock, which can be set back or forward, so differences between two results are
// not reliable durations.
std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace common
