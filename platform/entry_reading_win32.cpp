// Windows has no O_PATH: the entry's type is looked up by its path and then
// the file is opened; the state directory there is an operator's own folder.
#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/entry_reading.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Both "not found" and "no type known" become none; types without a case of their own, the
// library's unknown among them, become other.
EntryType typeOf(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::regular: return EntryType::regular;
        case fs::file_type::directory: return EntryType::directory;
        case fs::file_type::symlink: return EntryType::link;
        case fs::file_type::fifo: return EntryType::fifo;
        case fs::file_type::character: return EntryType::characterDevice;
        case fs::file_type::block: return EntryType::blockDevice;
        case fs::file_type::socket: return EntryType::socket;
        case fs::file_type::not_found:
        case fs::file_type::none: return EntryType::none;
        default: return EntryType::other;
    }
}

std::string withPath(const fs::path& path, const std::string& why) { return path.string() + ": " + why; }

}  // namespace

// Decides by path alone and opens nothing. Only state, type and reason are filled in; identity,
// size and modifiedNs keep their zero defaults.
EntryReading examineEntry(const fs::path& path, bool followLinks) {
    EntryReading reading;
    std::error_code error;
    // Looks at the entry itself, so a link shows up as a link whatever its target is.
    const fs::file_status own = fs::symlink_status(path, error);
    if (!fs::exists(own)) return reading;  // missing
    fs::file_status status = own;
    // Only a link that may be followed needs the second lookup. One that may not keeps its own
    // type and ends as notRegular below.
    if (followLinks && fs::is_symlink(own)) {
        status = fs::status(path, error);
        if (!fs::exists(status)) {
            reading.state = EntryState::cannotOpen;
            // The target has no type to report, so the link's own is given; the state differs from
            // missing because the name does exist.
            reading.type = EntryType::link;
            reading.reason = withPath(path, "cannot be opened (a link to nothing)");
            return reading;
        }
    }
    reading.type = typeOf(status);
    if (reading.type == EntryType::regular) {
        reading.state = EntryState::ok;
    } else {
        reading.state = EntryState::notRegular;
        reading.reason = withPath(path, std::string("not a regular file (") + describeEntryType(reading.type) + ")");
    }
    return reading;
}

namespace {

// The entry examined by `followLinks` and opened: `reading` says why not
// when the file is not open.
std::ifstream openExamined(const fs::path& path, bool followLinks, EntryReading& reading) {
    reading = examineEntry(path, followLinks);
    // The empty stream is not open, which is how the callers learn that `reading` is already their
    // final answer.
    if (reading.state != EntryState::ok) return {};
    // Binary mode keeps line ends untranslated, so the bytes counted against a bound are those in
    // the file.
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        reading.state = EntryState::cannotOpen;
        reading.reason = withPath(path, "cannot be opened");
    }
    return file;
}

}  // namespace

// Asks for one byte more than the bound, which tells a longer file from one that fits exactly. The
// ok state set by the examination stands unless that byte arrives.
EntryReading readEntry(const fs::path& path, EntryRule rule) {
    EntryReading reading;
    std::ifstream file = openExamined(path, rule.followLinks, reading);
    if (!file.is_open()) return reading;
    std::string& bytes = reading.bytes;
    // Starts small so that a large bound costs memory only for a large file: with a bound of 10000
    // the buffer grows from 4096 to 8192 and then to 10001.
    bytes.resize(std::min<std::size_t>(rule.bound + 1, 4096));
    std::size_t have = 0;
    // A read that comes back short sets the stream's fail state, which ends the loop at the end of
    // the file.
    while (have < rule.bound + 1 && file) {
        if (have == bytes.size()) bytes.resize(std::min(rule.bound + 1, bytes.size() * 2));
        file.read(bytes.data() + have, static_cast<std::streamsize>(bytes.size() - have));
        have += static_cast<std::size_t>(file.gcount());
    }
    bytes.resize(have);
    // A file of 300 bytes with a bound of 256 yields 257 here and is cut to 256; one of exactly
    // 256 stays ok.
    if (bytes.size() > rule.bound) {
        bytes.resize(rule.bound);
        reading.state = EntryState::tooBig;
        reading.reason = withPath(path, "larger than " + std::to_string(rule.bound) + " bytes; only the first " +
                                            std::to_string(rule.bound) + " are read");
    }
    return reading;
}

EntryReading readEntryByHead(const fs::path& path, bool followLinks, std::size_t head,
                             const LengthFromHead& lengthFor) {
    EntryReading reading;
    std::ifstream file = openExamined(path, followLinks, reading);
    if (!file.is_open()) return reading;
    // Appends at the stream's current position, so a second call goes on where the first stopped.
    // The buffer is grown first and then cut back to what really arrived.
    const auto readMore = [&file, &reading](std::size_t count) {
        const std::size_t have = reading.bytes.size();
        reading.bytes.resize(have + count);
        file.read(reading.bytes.data() + have, static_cast<std::streamsize>(count));
        reading.bytes.resize(have + static_cast<std::size_t>(file.gcount()));
    };
    readMore(head);
    std::error_code unknown;
    const std::uintmax_t size = fs::file_size(path, unknown);
    // A size that cannot be had is passed as 0, which LengthFromHead takes as not known.
    const std::size_t length = lengthFor(reading.bytes, unknown ? 0 : static_cast<std::uint64_t>(size));
    // A head that came back short means the file has ended, so there is nothing more to ask for.
    // With a head of 50 and a length of 80, 30 more bytes are read; a length below the head leaves
    // the bytes as they are.
    if (length > reading.bytes.size() && reading.bytes.size() == head) readMore(length - head);
    return reading;
}

// handle_ is never set in this implementation, so there is nothing to close.
RereadEntry::~RereadEntry() = default;

// No file is kept open between reads, so there is never one to read again.
bool RereadEntry::readAgain(const fs::path&, EntryRule, EntryReading&) const { return false; }

EntryReading RereadEntry::read(const fs::path& path, EntryRule rule) { return readEntry(path, rule); }

bool removeExaminedEntry(const fs::path& path, const EntryReading& examined) {
    // Checked before the removal because fs::remove would also delete an empty directory.
    if (examined.type == EntryType::none || examined.type == EntryType::directory) return false;
    std::error_code error;
    fs::remove(path, error);
    // fs::remove reports no error for a name that is already gone, so that case also returns true.
    return !error;
}

}  // namespace platform
