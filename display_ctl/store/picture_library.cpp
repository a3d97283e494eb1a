/*
 * Reads bitmaps under size bounds, checks them as the image player does, and builds listing,
 * naming and playing on that. Listing and playing go through readPlayableBitmap, which yields
 * either a checked bitmap or a line saying why not. Whether a picture plays is decided by file
 * identity or by equal bytes, since picture.bmp may be a hard link or a copy. Playing reads the
 * new picture first, then keeps the old one in the library if needed, and only then replaces
 * picture.bmp.
 */
#include "display_ctl/store/picture_library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "display_ctl/store/file_facts_posix.h"
#include "display_ctl/store/picture_files.h"
#include "display_ctl/pictures/picture.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr int kPlayerColumns = pictures::kColumns;
constexpr int kPlayerBitsPerPixel = 1;

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whole mebibytes, rounded down: 1048576 bytes give "1 MiB".
std::string mebibytes(std::size_t bytes) { return std::to_string(bytes / (1024U * 1024U)) + " MiB"; }

std::string playerFaultReason(common::PlayerFault fault) {
    switch (fault) {
    case common::PlayerFault::bitmapTooWide:
        return "wider than 24 pixels: the image player refuses it";
    case common::PlayerFault::bitmapWrongDepth:
        return "not one bit per pixel: the image player refuses it";
    default:
        return "not a bitmap (BMP) file";
    }
}

// The rows a bitmap's headers declare, when they are more than kReadRowsMost
// or take more than kReadBytesMost; nothing for one within both (or one the
// checks refuse anyway, from its headers alone).
struct Oversize {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

std::string oversizeReason(const Oversize& over) {
    // Rows are tested first, so a bitmap over both limits is reported by its rows alone.
    if (over.rows > static_cast<std::uint64_t>(kReadRowsMost)) {
        return "declares " + std::to_string(over.rows) + " rows, more than " + std::to_string(kReadRowsMost) +
               " (the most a picture is read with here)";
    }
    return "declares " + std::to_string(over.bytes) + " bytes, more than " + std::to_string(kReadBytesMost) +
           " (the most a picture is read with here)";
}

// Reads the headers, then the rows they declare when within the bounds;
// `over` set (and nothing beyond the headers read) when they are not.
platform::EntryReading readBitmapByHeaders(const fs::path& path, std::optional<Oversize>& over) {
    over.reset();
    // Called with the head of the file to decide how many bytes to read in all. Returning
    // head.size() means nothing more is needed, which is the answer both for an unreadable header
    // and for a picture over the bounds.
    const auto lengthFor = [&over](std::string_view head, std::uint64_t fileSize) -> std::size_t {
        const auto headers = common::readBmpHeaders(asBytes(head));
        if (!headers) return head.size();
        const common::BmpExtent extent = common::bmpExtent(*headers);
        const std::int64_t height = headers->infoHeader.height;
        // A negative height marks a bitmap stored top row first, so only its size counts. It is
        // held in 64 bits before the sign is dropped, so -2147483648 becomes 2147483648 without
        // overflow.
        const auto rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
        // Rows declared beyond the file's end are never read: only what is there counts.
        const std::uint64_t held = fileSize == 0 ? extent.length : std::min(extent.length, fileSize);
        // The row test uses the declared count even when the file is shorter, while the byte test
        // uses what the file holds. A short file that declares too many rows is therefore still
        // refused.
        if (rows > static_cast<std::uint64_t>(kReadRowsMost) || held > kReadBytesMost) {
            over = Oversize{rows, held};
            return head.size();
        }
        return static_cast<std::size_t>(held);
    };
    return platform::readEntryByHead(path, state::kPictureRule.followLinks, common::kBmpHeadBytes, lengthFor);
}

std::vector<std::uint32_t> topRowsOf(const common::BitmapPicture& picture) {
    // A picture of 300 rows keeps its first 256, and one of 10 keeps all 10.
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(std::min(picture.rowCount, kListedRowsKept)), 0);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        for (int column = 0; column < pictures::kColumns; ++column) {
            // Column c becomes bit c, the layout LibraryEntry::isLit reads: a row lit in columns 0
            // and 3 is stored as 9.
            if (picture.isLit(static_cast<int>(row), column)) rows[row] |= 1U << column;
        }
    }
    return rows;
}

}  // namespace

std::optional<std::string> pictureNameProblem(const std::string& name) {
    if (state::isPictureName(name)) return std::nullopt;
    return "'" + name + "' is no picture name (1 to " + std::to_string(state::kMaxPictureNameLength) +
           " letters, digits, '.', '_' or '-', not starting with '.' or '-')";
}

// The checks run in a fixed order: the state of the entry, its headers, the player's own rules,
// and last the size bounds. `missingReason` lets each caller word an absent file its own way.
std::variant<CheckedBitmap, std::string> readPlayableBitmap(const fs::path& path, std::string_view missingReason) {
    std::optional<Oversize> over;
    platform::EntryReading reading = readBitmapByHeaders(path, over);
    switch (reading.state) {
    case platform::EntryState::ok:
        break;
    case platform::EntryState::missing:
        return path.string() + ": " + std::string(missingReason);
    case platform::EntryState::tooBig:
        return path.string() + ": larger than " + mebibytes(kReadBytesMost);
    case platform::EntryState::notRegular:
    case platform::EntryState::cannotOpen:
        return reading.reason;
    }
    const std::optional<common::BmpHeaders> headers = common::readBmpHeaders(asBytes(reading.bytes));
    if (!headers) return path.string() + ": " + playerFaultReason(common::PlayerFault::bitmapNotBmp);
    const common::PlayerFault fault = common::checkBmp(headers->fileHeader, headers->infoHeader, kPlayerColumns, kPlayerBitsPerPixel);
    if (fault != common::PlayerFault::none) return path.string() + ": " + playerFaultReason(fault);
    // Must come before unpacking, because an oversized bitmap was read no further than its
    // headers. It comes after checkBmp so that a picture the player refuses anyway is reported for
    // that reason, not for its size.
    if (over) return path.string() + ": " + oversizeReason(*over);
    CheckedBitmap bitmap{std::move(reading.bytes), reading.identity, {}};
    // Unpacks from bitmap.bytes, since reading.bytes was moved from on the line before.
    bitmap.picture = common::unpackBitmap(asBytes(bitmap.bytes), *headers);
    return bitmap;
}

std::variant<CheckedBitmap, std::string> readLibraryPicture(const fs::path& stateDir, const std::string& name) {
    return readPlayableBitmap(state::libraryPicturePath(stateDir, name), "no such picture");
}

// Reads picture.bmp once and then each library picture in full, keeping only the top rows of each.
// A picture that fails the checks adds a line to `skipped` and does not stop the listing.
LibraryListing listLibrary(const fs::path& stateDir) {
    LibraryListing listing;
    const auto playing = readPlayableBitmap(state::picturePath(stateDir), "missing");
    // Null when picture.bmp is missing or unusable, in which case no entry is marked as playing.
    const auto* played = std::get_if<CheckedBitmap>(&playing);
    std::error_code error;
    for (const fs::directory_entry& item : fs::directory_iterator(state::pictureLibraryPath(stateDir), error)) {
        const auto name = state::pictureNameOfFile(item.path().filename().string());
        if (!name) continue;
        auto bitmap = readLibraryPicture(stateDir, *name);
        if (const auto* problem = std::get_if<std::string>(&bitmap)) {
            listing.skipped.push_back(*problem);
            continue;
        }
        const auto& checked = std::get<CheckedBitmap>(bitmap);
        // Identity recognises the hard link, and equal bytes recognise a copy. Two library
        // pictures with the same contents are therefore both marked as playing.
        const bool isPlaying =
            played != nullptr && (played->identity == checked.identity || played->bytes == checked.bytes);
        listing.entries.push_back({*name, checked.picture.rowCount, topRowsOf(checked.picture), isPlaying});
    }
    // A library that does not exist yet counts as empty, not as an error.
    if (error && error != std::errc::no_such_file_or_directory) {
        listing.error = state::pictureLibraryPath(stateDir).string() + ": " + error.message();
    }
    // A directory is walked in no particular order, so the entries are sorted to keep the listing
    // stable.
    std::ranges::sort(listing.entries, {}, &LibraryEntry::name);
    return listing;
}

std::optional<std::string> libraryNameOf(const fs::path& stateDir, std::uint64_t device, std::uint64_t inode) {
    std::error_code error;
    for (const fs::directory_entry& item : fs::directory_iterator(state::pictureLibraryPath(stateDir), error)) {
        const auto name = state::pictureNameOfFile(item.path().filename().string());
        if (!name) continue;
        const auto facts = lstatFacts(item.path());
        // Device and inode must both match, as inode numbers are unique only within one file
        // system. The entry itself is examined, so a symbolic link to the playing file does not
        // count as that picture.
        if (facts && facts->kind == FileKind::regular && static_cast<std::uint64_t>(facts->fileSystem) == device &&
            static_cast<std::uint64_t>(facts->inode) == inode) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> takenNameLine(const fs::path& stateDir, const std::string& name, bool force) {
    if (force) return std::nullopt;
    const fs::path path = state::libraryPicturePath(stateDir, name);
    // Any state but `missing` counts as taken, so an entry that is not a regular file blocks the
    // name too.
    if (platform::examineEntry(path, false).state == platform::EntryState::missing) return std::nullopt;
    return path.string() + ": a picture of that name exists; --force replaces it";
}

// Splits the count into whole days and the time left in the day: 90061 is one day, one hour, one
// minute and one second, which gives "picture-19700102-010101".
std::string keptPictureName(std::int64_t secondsSinceEpoch) {
    using namespace std::chrono;
    const sys_seconds when{seconds{secondsSinceEpoch}};
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{when - day};
    char text[48];
    std::snprintf(text, sizeof text, "picture-%04d%02u%02u-%02ld%02ld%02ld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

namespace {

// The picture that plays is never lost: one that no library picture is (a
// file put there by hand, or one whose library picture was removed) is kept
// in the library under a dated name before another takes its place.
Status keepPlayingPicture(const fs::path& stateDir) {
    const auto playing = readPlayableBitmap(state::picturePath(stateDir), "missing");
    const auto* played = std::get_if<CheckedBitmap>(&playing);
    if (played == nullptr) return {};  // nothing plays, or nothing the player would play
    // The cheap test comes first: a hard link is found without reading a single library picture.
    // Only when that fails does the full listing below look for a picture with the same bytes.
    if (libraryNameOf(stateDir, played->identity.device, played->identity.inode)) return {};
    const LibraryListing listing = listLibrary(stateDir);
    if (std::ranges::any_of(listing.entries, &LibraryEntry::playing)) return {};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string base = keptPictureName(now);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The first try uses the bare name and later ones add "-2", "-3" and so on up to "-100".
        const std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt + 1);
        // Saving with `replace` false means a name already in use comes back as `exists` and the
        // loop moves on, rather than overwriting a picture kept earlier.
        const SaveResult saved = saveLibraryPicture(stateDir, name, asBytes(played->bytes), false);
        if (saved.outcome == SaveOutcome::saved) return {};
        if (saved.outcome == SaveOutcome::failed) {
            // The error stops playPicture before picture.bmp is touched, so the old picture goes
            // on playing.
            return {"the picture that plays could not be kept in the library (" + saved.error + "); nothing played"};
        }
    }
    return {"the picture that plays could not be kept in the library (no free name); nothing played"};
}

}  // namespace

// The order matters: a NAME that cannot be read or checked returns before anything is written, and
// the old picture is kept before it is replaced. The identity and bytes from this one reading are
// passed on, so what gets placed is what was checked.
Status playPicture(const fs::path& stateDir, const std::string& name) {
    const auto bitmap = readLibraryPicture(stateDir, name);
    if (const auto* problem = std::get_if<std::string>(&bitmap)) return Status{*problem};
    const auto& checked = std::get<CheckedBitmap>(bitmap);
    if (Status kept = keepPlayingPicture(stateDir); !kept.ok()) return kept;
    return playLibraryPicture(stateDir, name, checked.identity, asBytes(checked.bytes));
}

}  // namespace display_ctl
