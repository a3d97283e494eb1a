#include "platform/state_dir.h"

#include <cstdlib>

namespace platform {

std::filesystem::path stateDirectory() {
    // An empty TESSALINE_DIR counts as unset: "TESSALINE_DIR= program" must not
    // turn every file name into a path relative to the working directory.
    if (const char* fromEnvironment = std::getenv("TESSALINE_DIR");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return std::filesystem::path(fromEnvironment);
    }
    return defaultStateDirectory();
}

std::filesystem::path defaultStateDirectory() { return std::filesystem::path(TESSALINE_DEFAULT_STATE_DIR); }

}  // namespace platform
