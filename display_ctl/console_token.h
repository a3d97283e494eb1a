// The console's token: the secret every request of the API carries.
//
// The token file (default <state directory>/console.token) is created with a
// fresh random token when it is missing: exclusively, never through a link,
// readable by the operators' group only (0640 whatever the umask). An existing
// one is read like every other entry of the shared state directory: a link or
// anything but a regular file is refused, and at most 256 bytes are read. The
// token is the file's first line without surrounding blanks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace display_ctl::console {

std::optional<std::string> loadOrCreateToken(const std::filesystem::path& file, std::string& error);

}  // namespace display_ctl::console
