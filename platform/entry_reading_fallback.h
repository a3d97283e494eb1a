// Reading one untrusted entry of the state directory: a stand-in with the
// interface of the shared entry reader.
//
// The entry is opened with O_PATH (links followed or not, as the rule says),
// its type decided on that descriptor, and only a regular file is then opened
// for reading through /proc/self/fd/N, so that a FIFO or a device is never
// opened for reading; at most `bound` bytes are read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

enum class EntryState { ok, missing, notRegular, cannotOpen, tooBig };

struct EntryRule {
    std::size_t bound = 256;
    bool followLinks = true;
};

struct EntryReading {
    EntryState state = EntryState::missing;
    std::string bytes;   // up to the bound
    std::string reason;  // why it is not ok, one line
};

EntryReading readEntry(const std::filesystem::path& path, EntryRule rule);

}  // namespace platform
