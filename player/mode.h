// The mode file: which program may use the display controller.
//
// The operator's tool writes one integer into <state directory>/mode.txt; the
// image player transmits only while it reads 0. The file is read afresh at
// every poll, so a change takes effect at the next poll (every 10 ms while
// waiting).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "state/state_entries.h"

namespace player {

inline constexpr std::chrono::milliseconds kModePollPause{10};

using state::parseModeText;

// The current mode, read from the first 256 bytes of the mode file, or -1 when
// the file cannot be opened; that case prints "Error opening mode.txt" on
// standard output (one line per call). An entry that is not a regular file
// (a FIFO, a terminal, a directory) is never opened and reads as empty: -1,
// with one line on standard error when it turns so.
int getMode();

using ModeReader = std::function<int()>;
using PollPause = std::function<void()>;

// Sleeps kModePollPause.
void pauseBetweenModePolls();

// Polls readMode() until it returns 0, pausing between polls. Nothing printed
// beyond what readMode prints.
void waitForModeZero(const ModeReader& readMode = getMode, const PollPause& pause = pauseBetweenModePolls);

// The same wait before a bitmap row, with progress: the counter starts at 499
// and every poll that is not 0 raises it; whenever it reaches a multiple of 500
// "Waiting for Mode 0, current mode: %d" is printed with the value of one more
// readMode() call. So the first message comes with the first poll that is not
// 0, and then one every 500 polls (about 5 s).
void waitForModeZeroWithProgress(const ModeReader& readMode = getMode,
                                 const PollPause& pause = pauseBetweenModePolls);

}  // namespace player
