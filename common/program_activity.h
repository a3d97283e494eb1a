// What the running program is doing, as the status publisher reads it.
//
// The row's road only stores into this snapshot: plain atomics for the state,
// the rows sent and the last ACK, so that no row ever waits for the publisher.
// The player's place (pass, its picture, row, the user pattern's row), the
// rarely changed texts (the picture, the inputs) and the bridge's table lines
// sit under a mutex held only to copy them: a place is published whole, so
// that a row is never shown against another pass's picture.
//
// There is one per process, as there is one standard output: the handshake's
// free functions, used by both programs from several places, report into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/program_status.h"

namespace common {

class ProgramActivity {
public:
    // The port is open: sending, unless the line is stuck (that lasts until
    // a packet is delivered).
    void portOpened();
    // An open failed: another holder has the port (busy) or anything else.
    void openFailed(bool busy);
    void deviceGone() { setState(state::ProgramState::deviceGone); }
    void lineStuck() { setState(state::ProgramState::lineStuck); }
    void waitingForMode() { setState(state::ProgramState::waitingForMode); }
    // A packet went out whole after its ACK.
    void rowDelivered();

    // The player's place in its picture, as the device has it: a pass read
    // `picture`; the device has received `row` of it. The pass counts, and its
    // picture is shown, from the delivery of its first row.
    void passBegins(state::PassPicture picture);
    void pictureRowDelivered(int row);
    // A user pattern going out (its sixteen numbers), row by row, and done.
    void patternBegins(std::span<const int> numbers);
    void patternRowDelivered(int row);
    void patternEnds();
    void setPicture(std::string picture);

    // The bridge.
    void setLive(bool live) { live_.store(live, std::memory_order_relaxed); }
    void setInputs(std::vector<int> inputs);
    // A table line as printed; a Note On also names the note.
    void tableLine(std::string_view line, int note = -1, int velocity = 0);
    // The live row's on-times after a note changed them.
    void setOnTimes(std::span<const std::uint16_t> onTimes);

    // Everything but the identity and the times of the entry.
    void fill(state::ProgramStatus& status) const;

private:
    void setState(state::ProgramState state) { state_.store(state, std::memory_order_relaxed); }

    std::atomic<state::ProgramState> state_{state::ProgramState::waitingForMode};
    std::atomic<std::uint64_t> rowsSent_{0};
    std::atomic<std::int64_t> lastAckMs_{0};
    std::atomic<bool> live_{false};

    mutable std::mutex textsMutex_;
    std::string picture_;
    std::uint64_t pass_ = 0;
    std::int64_t row_ = -1;
    state::PassPicture passPicture_;
    state::PassPicture nextPass_;
    std::int64_t patternRow_ = -1;
    std::vector<int> patternNumbers_;
    std::vector<int> inputs_;
    std::string lastNote_;
    std::vector<int> onTimes_;
    std::deque<std::string> lines_;
    std::uint64_t lineSequence_ = 0;
};

ProgramActivity& programActivity();

// Milliseconds since the epoch, the entries' clock.
std::int64_t wallClockMs();

}  // namespace common
