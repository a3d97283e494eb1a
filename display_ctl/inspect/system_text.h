// The machine's own small text files as status and doctor read them
// (/proc/locks, /proc/<pid>/comm, /proc/net/tcp, a systemd timer's setting).
// Never the state directory's entries: those are read untrusted and bounded
// by platform/entry_reading.h. A file that cannot be read reads as empty.
#pragma once

#include <filesystem>
#include <string>

namespace display_ctl {

// The file's first line, without its line end.
std::string firstLineOf(const std::filesystem::path& path);

// The whole file.
std::string wholeTextOf(const std::filesystem::path& path);

}  // namespace display_ctl
