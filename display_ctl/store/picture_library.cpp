#include "display_ctl/store/picture_library.h"

#include <algorithm>

#include "display_ctl/store/picture_files.h"
#include "display_ctl/pictures/picture.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr int kPlayerColumns = pictures::kColumns;
constexpr int kPlayerBitsPerPixel = 1;

std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string mebibytes(std::size_t bytes) { return std::to_string(bytes / (1024U * 1024U)) + " MiB"; }

std::string playerFaultReason(PlayerFault fault) {
    switch (fault) {
    case PlayerFault::bitmapTooWide:
        return "wider than 24 pixels: the image player refuses it";
    case PlayerFault::bitmapWrongDepth:
        return "not one bit per pixel: the image player refuses it";
    default:
        return "not a bitmap (BMP) file";
    }
}

}  // namespace

std::optional<std::string> pictureNameProblem(const std::string& name) {
    if (state::isPictureName(name)) return std::nullopt;
    return "'" + name + "' is no picture name (1 to " + std::to_string(state::kMaxPictureNameLength) +
           " letters, digits, '.', '_' or '-', not starting with '.' or '-')";
}

std::variant<CheckedBitmap, std::string> readPlayableBitmap(const fs::path& path, std::string_view missingReason) {
    platform::EntryReading reading = platform::readEntry(path, state::kPictureRule);
    switch (reading.state) {
    case platform::EntryState::ok:
        break;
    case platform::EntryState::missing:
        return path.string() + ": " + std::string(missingReason);
    case platform::EntryState::tooBig:
        return path.string() + ": larger than " + mebibytes(state::kPictureRule.bound);
    case platform::EntryState::notRegular:
    case platform::EntryState::cannotOpen:
        return reading.reason;
    }
    const std::optional<BmpHeaders> headers = readBmpHeaders(asBytes(reading.bytes));
    if (!headers) return path.string() + ": " + playerFaultReason(PlayerFault::bitmapNotBmp);
    const PlayerFault fault = checkBmp(headers->fileHeader, headers->infoHeader, kPlayerColumns, kPlayerBitsPerPixel);
    if (fault != PlayerFault::none) return path.string() + ": " + playerFaultReason(fault);
    CheckedBitmap bitmap{std::move(reading.bytes), reading.identity, {}};
    bitmap.picture = unpackBitmap(asBytes(bitmap.bytes), *headers);
    return bitmap;
}

std::variant<CheckedBitmap, std::string> readLibraryPicture(const fs::path& stateDir, const std::string& name) {
    return readPlayableBitmap(state::libraryPicturePath(stateDir, name), "no such picture");
}

LibraryListing listLibrary(const fs::path& stateDir) {
    LibraryListing listing;
    const auto playing = readPlayableBitmap(state::picturePath(stateDir), "missing");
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
        auto& checked = std::get<CheckedBitmap>(bitmap);
        const bool isPlaying =
            played != nullptr && (played->identity == checked.identity || played->bytes == checked.bytes);
        listing.entries.push_back({*name, std::move(checked.picture), isPlaying});
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        listing.error = state::pictureLibraryPath(stateDir).string() + ": " + error.message();
    }
    std::ranges::sort(listing.entries, {}, &LibraryEntry::name);
    return listing;
}

std::optional<std::string> takenNameLine(const fs::path& stateDir, const std::string& name, bool force) {
    if (force) return std::nullopt;
    const fs::path path = state::libraryPicturePath(stateDir, name);
    if (platform::examineEntry(path, false).state == platform::EntryState::missing) return std::nullopt;
    return path.string() + ": a picture of that name exists; --force replaces it";
}

Status playPicture(const fs::path& stateDir, const std::string& name) {
    const auto bitmap = readLibraryPicture(stateDir, name);
    if (const auto* problem = std::get_if<std::string>(&bitmap)) return Status{*problem};
    const auto& checked = std::get<CheckedBitmap>(bitmap);
    return playLibraryPicture(stateDir, name, checked.identity, asBytes(checked.bytes));
}

}  // namespace display_ctl
