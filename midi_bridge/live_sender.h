// The bridge's output side: streams liveRow to the display while the mode
// file selects live mode, and hands the serial port back otherwise.
//
// How it works: one loop on the main thread. Each pass reads the first byte of
// the mode file. '1' is live mode: the port is taken (with the open-retry path
// of both programs, for as long as live mode lasts) if it is not held, and one
// handshake is made: read one byte; on ACK the current liveRow goes out and
// the loop pauses 50 ms; on any other byte, or none within the read time-out,
// the port is closed and opened again once. Any other mode releases the port
// and polls again after 10 ms. A device that went away, or a line that took
// no bytes within the write deadline, is closed and taken back through the
// retry path after a 10 ms pause, so no path of the loop spins and the mode
// file is read again between attempts.
#pragma once

#include <optional>

#include "state/state_entries.h"
#include "common/handshake.h"
#include "devices/serial.h"

namespace midi_bridge {

// The bridge's serial port name.
inline constexpr const char* kBridgePortName = "COM3";

// The first byte of the mode file (EOF when the file is empty), or nullopt
// when the file cannot be opened. An entry that is not a regular file (a FIFO,
// a terminal) is never opened and reads as empty, with one line on standard
// error when it turns so. A file that cannot be opened prints nothing here:
// its reason goes to `failure`, for the caller's one line.
[[nodiscard]] std::optional<int> readModeByte(std::string* failure = nullptr);

// Live mode is a mode file whose first character is '1'.
[[nodiscard]] constexpr bool isLiveMode(int modeByte) { return state::isLiveModeByte(modeByte); }

// One handshake and send on `port`, which it may close or replace; `line`
// tells standard error when the line sticks and moves again. Returns -1
// (after printing "Couldn't open -1") when there is no port, 0 otherwise.
int sendLiveRow(std::optional<devices::SerialPort>& port, common::StuckLineReport& line);

// Opens kBridgePortName once, without a word on failure: when live mode
// wants the port, the retry path reports it.
[[nodiscard]] std::optional<devices::SerialPort> openBridgePortOnce();

// The sender loop. Returns only when the mode file cannot be opened, after
// printing "Could not open mode.txt.", with the exit status -1.
int runLiveSender();

}  // namespace midi_bridge
