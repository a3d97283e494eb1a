#include "player/bitmap.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "platform/console_output.h"
#include "common/bmp_reader.h"
#include "player/picture_pass.h"
#include "player/user_pattern.h"

namespace player {

namespace {

// A file named on the command line is read like a state directory entry: a
// FIFO, a device or a directory there is a file that cannot be opened, and
// nothing is read beyond the bound.
std::optional<std::string> readNamedFile(const std::string& fileName, platform::EntryRule rule, bool& tooBig) {
    platform::EntryReading reading = platform::readEntry(fileName, rule);
    tooBig = reading.state == platform::EntryState::tooBig;
    if (reading.state != platform::EntryState::ok && !tooBig) return std::nullopt;
    return std::move(reading.bytes);
}

std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads what of a bitmap is ever looked at: its headers, then the pixel rows
// they declare, at most 64 MiB of them; bytes beyond are never read, so a
// file with a long tail plays. Rows declared beyond the file's end are
// missing data, never read (they play dark), however far away the headers
// put them. A file that fails the header checks needs its headers only (its
// fault is reported from them); `tooBig` says the headers declare more rows
// than the bound, or that their rows end more than the bound into a file that
// long, and then nothing beyond the headers is read.
std::optional<std::string> readBitmapFile(const std::string& fileName, int len, int bpp, bool& tooBig,
                                          state::PassPicture& source) {
    tooBig = false;
    const auto lengthFor = [len, bpp, &tooBig](std::string_view head, std::uint64_t fileSize) -> std::size_t {
        const std::optional<common::BmpHeaders> headers = common::readBmpHeaders(asBytes(head));
        if (!headers || common::checkBmp(headers->fileHeader, headers->infoHeader, len, bpp) != common::PlayerFault::none) {
            return head.size();
        }
        const common::BmpExtent extent = common::bmpExtent(*headers);
        const std::uint64_t held = fileSize == 0 ? extent.length : std::min(extent.length, fileSize);
        tooBig = extent.rowBytes > common::kBmpRowBytesBound || held > common::kBmpRowBytesBound + common::kBmpHeadBytes;
        return tooBig ? head.size() : static_cast<std::size_t>(held);
    };
    platform::EntryReading reading =
        platform::readEntryByHead(fileName, state::kBitmapRule.followLinks, common::kBmpHeadBytes, lengthFor);
    if (reading.state != platform::EntryState::ok) return std::nullopt;
    source.device = reading.identity.device;
    source.inode = reading.identity.inode;
    source.size = reading.size;
    source.modifiedNs = reading.modifiedNs;
    return std::move(reading.bytes);
}

}  // namespace

ConfigReading readConfigText(std::istream& text, int count) {
    ConfigReading reading;
    reading.onTimes.assign(static_cast<std::size_t>(count > 0 ? count : 0), 0);
    for (std::uint16_t& onTime : reading.onTimes) {
        text >> onTime;
        reading.echo += "Blah " + std::to_string(onTime) + '\n';
        if (text.eof()) {
            reading.fault = common::PlayerFault::configWidthMismatch;
            return reading;
        }
    }
    if (text.fail()) reading.fault = common::PlayerFault::configUnreadable;
    return reading;
}

common::PlayerFault BmpParser::parseConfig(const std::string& fileName, int count) {
    maxWidth = count;
    // What lies beyond the bound is ignored, as if the file ended there.
    bool tooBig = false;
    const std::optional<std::string> text = readNamedFile(fileName, state::kConfigurationRule, tooBig);
    if (!text) return common::PlayerFault::configCannotOpen;
    std::istringstream file(*text);
    ConfigReading reading = readConfigText(file, count);
    platform::writeOutput(reading.echo);
    onTimes = std::move(reading.onTimes);
    return reading.fault;
}

common::PlayerFault BmpParser::parseBmp(const std::string& fileName, const std::string& port, int len, int bpp) {
    rowsSent = 0;
    if (len != maxWidth) return common::PlayerFault::bitmapWidthMismatch;
    bool tooBig = false;
    // Whole, so that a reader with another working directory finds the file.
    std::error_code unknown;
    const std::filesystem::path whole = std::filesystem::absolute(fileName, unknown);
    state::PassPicture source{.path = unknown ? fileName : whole.string()};
    std::optional<std::string> file = readBitmapFile(fileName, len, bpp, tooBig, source);
    if (!file) return common::PlayerFault::bitmapCannotOpen;
    if (tooBig) return common::PlayerFault::bitmapTooBig;
    imageData = std::move(*file);
    const std::optional<common::BmpHeaders> headers = common::readBmpHeaders(asBytes(imageData));
    if (!headers) return common::PlayerFault::bitmapNotBmp;
    fileHeader = headers->fileHeader;
    infoHeader = headers->infoHeader;
    const common::PlayerFault fault = common::checkBmp(fileHeader, infoHeader, len, bpp);
    if (fault != common::PlayerFault::none) return fault;

    const common::BitmapPicture picture = common::unpackBitmap(asBytes(imageData), *headers);
    rowsSent = playPicture(picture, onTimes, len, port, std::move(source));
    return common::PlayerFault::none;
}

void processUserImage(BmpParser& parser, const std::string& port) {
    processUserPattern(parser.getOnTimes(), port);
}

}  // namespace player
