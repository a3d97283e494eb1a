// Where the running programs publish what they do: one status entry each.
//
// $TESSALINE_RUNTIME_DIR when it is set and not empty; otherwise /run/tessaline
// when that directory exists and the state directory is the build's default
// (an installation: the package makes it at boot, group tessaline, 2775);
// otherwise the state directory itself, so that a private state directory (a
// test, the demo) keeps its programs' entries beside its own files.
#pragma once

#include <filesystem>

namespace platform {

// The installation's runtime directory, made by the package.
inline constexpr const char* kInstalledRuntimeDir = "/run/tessaline";

// The runtime directory of the programs that use `stateDir`.
std::filesystem::path runtimeDirectoryFor(const std::filesystem::path& stateDir);

// The runtime directory of this process (its state directory's).
std::filesystem::path runtimeDirectory();

}  // namespace platform
