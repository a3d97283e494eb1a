/*
 * Settles the runtime directory by first match: the environment, the installed directory, then the
 * caller's state directory.
 */
#include "platform/runtime_dir.h"

#include <cstdlib>
#include <system_error>

#include "platform/state_dir.h"

namespace platform {

namespace fs = std::filesystem;

fs::path runtimeDirectoryFor(const fs::path& stateDir) {
    // An empty value counts as unset, as for TESSALINE_DIR.
    if (const char* fromEnvironment = std::getenv("TESSALINE_RUNTIME_DIR");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fs::path(fromEnvironment);
    }
    // With an error code, a failed lookup yields false instead of throwing.
    std::error_code error;
    const bool installed = fs::is_directory(kInstalledRuntimeDir, error);
    // Compared as text, so a symbolic link to the default does not match.
    if (installed && stateDir.lexically_normal() == defaultStateDirectory().lexically_normal()) {
        return fs::path(kInstalledRuntimeDir);
    }
    return stateDir;
}

fs::path runtimeDirectory() { return runtimeDirectoryFor(stateDirectory()); }

}  // namespace platform
