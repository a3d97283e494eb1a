// The state directory holds the files that steer the running programs
// ("mode.txt", "user.txt"), port name entries (COM3 -> /dev/ttyUSB0, COM3.speed)
// and MIDI stream entries (midi0, midi1, ...).
//
// It is $TESSALINE_DIR when that is set and not empty, otherwise the build's
// default (/var/lib/tessaline on POSIX, C:/Tessaline on Windows).
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path stateDirectory();
std::filesystem::path modeFilePath();  // <state directory>/mode.txt
std::filesystem::path userPatternFilePath();  // <state directory>/user.txt

}  // namespace platform
