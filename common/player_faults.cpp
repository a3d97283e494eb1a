/*
 * Turns a player fault into the one sentence the user reads. The mapping is a plain switch with no
 * state, and the returned views point at string literals, so they stay valid for the life of the
 * process. The sentences carry no line break.
 */
#include "common/player_faults.h"

namespace common {

std::string_view faultMessage(PlayerFault fault) {
    switch (fault) {
        case PlayerFault::none:
            return {};
        case PlayerFault::configCannotOpen:
            return "Specified configuration file could not be opened. Please check the configuration file name and "
                   "try again.";
        case PlayerFault::configWidthMismatch:
            return "Specified maximum pixel width does not match the information from the configuration file. "
                   "Please check the configuration file and try again.";
        case PlayerFault::configUnreadable:
            return "Specified configuration file data could not be read. Please try another configuration file.";
        case PlayerFault::bitmapWidthMismatch:
            return "Specified maximum pixel width does not match the configuration data. Please ensure "
                   "configuration is correct.";
        case PlayerFault::bitmapCannotOpen:
            return "Specified input file could not be opened. Please check the input file name and try again.";
        // The figure here is only text, so a change to the size limit must be made in this
        // sentence too.
        case PlayerFault::bitmapTooBig:
            return "Specified input file is larger than 64 MiB. Please try another input file.";
        case PlayerFault::bitmapNotBmp:
            return "Specified input file is not a bmp (bitmap) file. Please check the input file name and try again.";
        case PlayerFault::bitmapTooWide:
            return "Specified input file pixel width is too wide to fit on the display. Please try another input "
                   "file.";
        case PlayerFault::bitmapWrongDepth:
            return "Specified input file has incorrect number of bits per pixel. Please try another input file.";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compilers that check enum switches can warn when a new fault has no sentence.
    return {};
}

}  // namespace common
