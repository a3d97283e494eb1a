// The state directory holds the files that steer the running programs, port
// name entries and MIDI stream entries; their names and reading rules are the
// contract's (state/state_entries.h), this file knows only where it is.
//
// It is $TESSALINE_DIR when that is set and not empty, otherwise the build's
// default (/var/lib/tessaline on POSIX, C:/Tessaline on Windows).
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path stateDirectory();

// The build's default, whatever TESSALINE_DIR says.
std::filesystem::path defaultStateDirectory();

}  // namespace platform
