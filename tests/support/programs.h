// Paths of the project's built programs, for tests that run them.
//
// The paths come from the build (compile definitions set by
// tests/support/CMakeLists.txt); a program whose target is not part of the
// build is an empty string, and ChildProcess::spawn then fails with a clear
// error. A test that runs a program should also make its test target depend
// on it (add_dependencies(<test> bitmap_player)), so that building the test
// rebuilds the program.
#pragma once

#include <string_view>

#ifndef TESSALINE_BITMAP_PLAYER_PATH
#define TESSALINE_BITMAP_PLAYER_PATH ""
#endif
#ifndef TESSALINE_MIDI_BRIDGE_PATH
#define TESSALINE_MIDI_BRIDGE_PATH ""
#endif
#ifndef TESSALINE_DISPLAY_SIM_PATH
#define TESSALINE_DISPLAY_SIM_PATH ""
#endif
#ifndef TESSALINE_DISPLAY_CTL_PATH
#define TESSALINE_DISPLAY_CTL_PATH ""
#endif

namespace test_support {

inline constexpr std::string_view kBitmapPlayerPath = TESSALINE_BITMAP_PLAYER_PATH;
inline constexpr std::string_view kMidiBridgePath = TESSALINE_MIDI_BRIDGE_PATH;
inline constexpr std::string_view kDisplaySimPath = TESSALINE_DISPLAY_SIM_PATH;
inline constexpr std::string_view kDisplayCtlPath = TESSALINE_DISPLAY_CTL_PATH;

}  // namespace test_support
