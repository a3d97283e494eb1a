// Reading an entry of a directory that others may write (the state directory,
// a file named on the command line) without trusting it.
//
// Any entry may be a link, a FIFO, a device, a directory, a huge or endless
// file, or be swapped between a check and a use. So an entry is examined
// before it is opened for reading: on POSIX it is opened with O_PATH (not
// following a final link when the rule says so), its type is decided on that
// descriptor, and only a regular file is then opened for reading, through
// /proc/self/fd/N so that the file examined is the file read. An open alone
// has side effects on some devices (a serial line's DTR, a watchdog), and a
// FIFO would hold the reader until a writer comes; neither ever happens here.
// At most `bound` bytes are read: what lies beyond is ignored, as if the file
// ended there, and the reading says tooBig.
//
// Windows has no O_PATH: the type is looked up by path, then the file opened;
// the window between the two is the platform's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/entry_facts.h"

namespace platform {

struct EntryRule {
    std::size_t bound;  // the most bytes read
    bool followLinks;   // false: a link is examined as itself (notRegular)
};

struct EntryReading {
    EntryState state = EntryState::missing;
    std::string bytes;   // the content read (ok, tooBig); empty otherwise
    std::string reason;  // one line for standard error, naming the entry; empty when ok or missing
    EntryType type = EntryType::none;
    EntryIdentity identity{};
    // As examined, before reading: with the identity they tell one version of
    // a file from the next (a picture replaced by rename, or rewritten).
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
};

// Reads the entry at `path` by `rule`. Never blocks, never opens anything but
// a regular file for reading, never reads more than rule.bound + 1 bytes.
EntryReading readEntry(const std::filesystem::path& path, EntryRule rule);

// How many bytes of a file to read in all, decided from its first bytes and
// the file's size as examined (0 where the file system does not say).
using LengthFromHead = std::function<std::size_t(std::string_view head, std::uint64_t fileSize)>;

// Reads a regular file whose own first bytes say how much of it matters (a
// bitmap's headers declare its rows): the first `head` bytes, then on, in the
// same open file, up to lengthFor(head) bytes in all. Bytes beyond are never
// read, so a file may go on as far as it likes; the state is ok either way.
// The entry is examined as readEntry does by `followLinks`.
EntryReading readEntryByHead(const std::filesystem::path& path, bool followLinks, std::size_t head,
                             const LengthFromHead& lengthFor);

// One entry read again and again (the mode file, every 10 ms by both
// programs). On POSIX the regular file examined stays open, and while the
// path still names that same file (one stat, following a link where the rule
// does) and the program may still open it for reading (one access check with
// its effective ids), it is read again from its start (one pread) instead of
// being examined and opened anew: a file rewritten in place is read as it is
// now. Anything else (the entry gone, replaced by rename, turned into
// something other than a regular file, made unreadable, another path or rule)
// takes readEntry's whole road. What read() returns is what readEntry would.
// Elsewhere it is readEntry.
class RereadEntry {
public:
    RereadEntry() = default;
    RereadEntry(const RereadEntry&) = delete;
    RereadEntry& operator=(const RereadEntry&) = delete;
    ~RereadEntry();
    EntryReading read(const std::filesystem::path& path, EntryRule rule);

private:
    bool readAgain(const std::filesystem::path& path, EntryRule rule, EntryReading& reading) const;
    long long handle_ = -1;  // the regular file read last (POSIX)
    std::filesystem::path path_;
    std::size_t bound_ = 0;
    bool followLinks_ = false;
    EntryIdentity identity_{};
};

// Examines the entry without reading it: state is ok for a regular file (bytes
// stay empty), otherwise as readEntry would say.
EntryReading examineEntry(const std::filesystem::path& path, bool followLinks);

// Removes the entry that `examined` describes from `path`: it is first renamed
// aside to a unique hidden name in the same directory, the name set aside is
// checked to be the file examined, and only then unlinked. Should another
// entry have taken the name meanwhile (a new pattern placed by the operator's
// tool), it is put back under `path` and stays. A directory is never removed.
// Returns true when the examined entry is gone.
bool removeExaminedEntry(const std::filesystem::path& path, const EntryReading& examined);

}  // namespace platform
