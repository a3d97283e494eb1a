// The image player's input-file faults. Each ends the program with status 1
// after its one sentence on standard error; the functions that detect them
// return the fault and main() does the printing and the exit.
#pragma once

#include <string_view>

namespace common {

enum class PlayerFault {
    none,
    configCannotOpen,
    configWidthMismatch,
    configUnreadable,
    bitmapWidthMismatch,
    bitmapCannotOpen,
    bitmapTooBig,
    bitmapNotBmp,
    bitmapTooWide,
    bitmapWrongDepth,
};

std::string_view faultMessage(PlayerFault fault);

}  // namespace common
