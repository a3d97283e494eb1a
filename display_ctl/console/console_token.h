// The console's token: the secret every request of the API carries.
//
// The token file (default <state directory>/console.token) is created with a
// fresh random token when it is missing: exclusively, never through a link,
// readable by the operators' group only (0640 whatever the umask). An existing
// one is read like every other entry of the shared state directory: a link or
// anything but a regular file is refused, and at most 256 bytes are read. The
// token is the file's first line without surrounding blanks.
//
// A weak token file is refused, with its path and the fix: one that anyone
// beyond its owner and group may read or write, or a token shorter than 32
// characters. `display_ctl token new` makes a fresh one safely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace display_ctl::console {

inline constexpr std::size_t kShortestToken = 32;

std::optional<std::string> loadOrCreateToken(const std::filesystem::path& file, std::string& error);

// What is wrong with an existing token file, with the fix; nullopt when it is
// fine or missing (serve then makes one).
std::optional<std::string> tokenFileProblem(const std::filesystem::path& file);

// A fresh random token written to a new file beside `file` (0640 whatever the
// umask) and renamed over it: a reader sees the old token or the new one,
// never part of either, and a link at the name is replaced, not followed.
bool replaceToken(const std::filesystem::path& file, std::string& error);

}  // namespace display_ctl::console
