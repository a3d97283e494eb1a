// POSIX only: opening an untrusted entry after deciding on its type.
//
// The entry is opened with O_PATH (which opens nothing for reading or writing
// and has no side effect on a device), examined with fstat on that
// descriptor, and only when `refuse` has no objection opened for real through
// /proc/self/fd/N: the file examined is the file opened, whatever is renamed
// over the path meanwhile. Used for every entry of the state directory (the
// readers, the serial port, the MIDI streams, display_ctl's FIFO writes).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/entry_facts.h"
#include "platform/unique_descriptor_posix.h"

namespace platform {

// What fstat on the O_PATH descriptor said.
struct ExaminedEntry {
    EntryType type = EntryType::none;
    EntryIdentity identity{};
    unsigned deviceMajor = 0;  // of the device itself (st_rdev), for device entries
    unsigned deviceMinor = 0;
    std::uint64_t size = 0;  // st_size as examined (0 where the file system does not say)
    std::int64_t modifiedNs = 0;  // st_mtim, nanoseconds since the epoch
};

// How a final link is looked up where links are followed.
enum class LinkLookup {
    notFollowed,    // a link is examined as itself
    followAtOnce,   // one lookup when the entry is a link (a port, a MIDI stream)
    followWhenOne,  // looked at as itself first: one lookup when the entry is
                    // missing or a plain file (a .speed entry), two for a link
};

// Why an entry of this kind may not be opened (e.g. "not a FIFO (a directory)"),
// or nullopt to open it.
using EntryRefusal = std::function<std::optional<std::string>(const ExaminedEntry&)>;

struct CheckedOpen {
    UniqueDescriptor descriptor;  // valid only when state is ok
    EntryState state = EntryState::missing;
    ExaminedEntry entry{};
    std::string reason;  // "<path>: <why>" unless ok or missing
    int error = 0;       // errno of the failed open, when there was one
};

// Examines `path` (following a final link only when followLinks) and opens it
// with `openFlags` (O_CLOEXEC is added) unless `refuse` objects; a refusal is
// notRegular. A dangling link or a link loop is cannotOpen, as is a failed
// open of an accepted entry (no permission, ENXIO for a FIFO with no reader).
CheckedOpen openCheckedEntry(const std::filesystem::path& path, bool followLinks, int openFlags,
                             const EntryRefusal& refuse);
CheckedOpen openCheckedEntry(const std::filesystem::path& path, LinkLookup links, int openFlags,
                             const EntryRefusal& refuse);

// Examines `path` without opening it: state is ok for every type that exists.
CheckedOpen examineOnly(const std::filesystem::path& path, bool followLinks);
CheckedOpen examineOnly(const std::filesystem::path& path, LinkLookup links);

// "<path>: <why>", the one line a reason gives for an entry.
inline std::string withPath(const std::filesystem::path& path, const std::string& why) {
    return path.string() + ": " + why;
}
inline std::string systemReason(int error) { return std::generic_category().message(error); }

// The sysfs class of a character device ("tty", "sound", "mem", ...), or an
// empty string when sysfs does not say.
std::string characterDeviceClass(unsigned major, unsigned minor);

}  // namespace platform
