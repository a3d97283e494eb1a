// The user pattern: a 24 x 8 picture an operator hands over as a text file.
//
// <state directory>/user.txt holds 16 integers separated by white space, two
// per pattern row (see framed_pattern.h). Before every bitmap row the player
// calls processUserImage(): when the file exists it is read, deleted, and shown
// once as 19 framed rows (6 solid, 1 blank, 8 pattern, 4 solid), each row
// waiting for mode 0 first. The bitmap row that was about to go out is not
// touched and follows the pattern unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "state/state_entries.h"
#include "player/framed_pattern.h"

namespace player {

using state::readUserPattern;

// Prints "Processing user image" (every call) and, when a user pattern file is
// pending, prints "Got int: %d" for each of its 16 integers, deletes the file
// and sends the framed pattern with `onTimes` (the configured on-times, column
// 0 first) to `port`. A file that cannot be deleted stays and is shown again at
// the next call. Only the first 64 KiB of the file are read. An entry that is
// not a regular file (a link, a FIFO, a device) is no pattern: it is removed
// unseen, with one line on standard error; a directory stays. A regular file
// the player may not read (another user's, mode 0600) stays in place, with one
// line on standard error, and is shown once it can be read.
// processUserImage() (bitmap.h) is this with the parser's on-times.
void processUserPattern(std::span<const std::uint16_t> onTimes, const std::string& port);

}  // namespace player
