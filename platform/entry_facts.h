// What an examined entry is: its state, its type and its identity. Shared by
// the readers (entry_reading.h) and the POSIX opener they use
// (checked_open_posix.h).
#pragma once

#include <cstdint>

namespace platform {

enum class EntryState {
    ok,          // a regular file, read whole (it holds at most `bound` bytes)
    missing,     // no entry of that name
    notRegular,  // a FIFO, device, directory, socket, or a link where links are not followed
    cannotOpen,  // exists but cannot be opened: dangling link, link loop, no permission
    tooBig,      // a regular file longer than the bound: `bytes` holds its first `bound` bytes
};

// What the entry was when it was examined (none when it could not be).
enum class EntryType { none, regular, directory, link, fifo, characterDevice, blockDevice, socket, other };

// The examined file's identity, so that a later step (removing it) can make
// sure it acts on that file and not on one put in its place meanwhile.
struct EntryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const EntryIdentity&, const EntryIdentity&) = default;
};

// "a FIFO", "a directory", "a link", ... for messages.
const char* describeEntryType(EntryType type);

}  // namespace platform
