#include "player/bitmap.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/state_entries.h"
#include "platform/entry_reading.h"
#include "platform/console_output.h"
#include "player/display_link.h"
#include "player/mode.h"
#include "player/user_pattern.h"

namespace {

constexpr std::uint16_t kMicrosPerTick = 50;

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

}  // namespace

ConfigReading readConfigText(std::istream& text, int count) {
    ConfigReading reading;
    reading.onTimes.assign(static_cast<std::size_t>(count > 0 ? count : 0), 0);
    for (std::uint16_t& onTime : reading.onTimes) {
        text >> onTime;
        reading.echo += "Blah " + std::to_string(onTime) + '\n';
        if (text.eof()) {
            reading.fault = PlayerFault::configWidthMismatch;
            return reading;
        }
    }
    if (text.fail()) reading.fault = PlayerFault::configUnreadable;
    return reading;
}

PlayerFault BmpParser::parseConfig(const std::string& fileName, int count) {
    maxWidth = count;
    // What lies beyond the bound is ignored, as if the file ended there.
    bool tooBig = false;
    const std::optional<std::string> text = readNamedFile(fileName, state::kConfigurationRule, tooBig);
    if (!text) return PlayerFault::configCannotOpen;
    std::istringstream file(*text);
    ConfigReading reading = readConfigText(file, count);
    platform::writeOutput(reading.echo);
    onTimes = std::move(reading.onTimes);
    return reading.fault;
}

void BmpParser::fillRow(const BitmapPicture& picture, int topRow, int len) {
    // A row packet has room for 24 columns whatever width the caller names.
    const int columns = std::min({len, static_cast<int>(kColumns), static_cast<int>(onTimes.size())});
    std::string line;
    for (int c = 0; c < columns; ++c) {
        const auto column = static_cast<std::size_t>(c);
        const bool lit = c < picture.width && picture.isLit(topRow, c);
        row.onTimes[column] = lit ? static_cast<std::uint16_t>(onTimes[column] / kMicrosPerTick) : 0;
        line += std::to_string(row.onTimes[column]);
    }
    line += '\n';
    platform::writeOutput(line);
}

PlayerFault BmpParser::parseBmp(const std::string& fileName, const std::string& port, int len, int bpp) {
    rowsSent = 0;
    if (len != maxWidth) return PlayerFault::bitmapWidthMismatch;
    bool tooBig = false;
    std::optional<std::string> file = readNamedFile(fileName, state::kBitmapRule, tooBig);
    if (tooBig) return PlayerFault::bitmapTooBig;
    if (!file) return PlayerFault::bitmapCannotOpen;
    imageData = std::move(*file);
    const std::optional<BmpHeaders> headers = readBmpHeaders(asBytes(imageData));
    if (!headers) return PlayerFault::bitmapNotBmp;
    fileHeader = headers->fileHeader;
    infoHeader = headers->infoHeader;
    if (const PlayerFault fault = checkBmp(fileHeader, infoHeader, len, bpp); fault != PlayerFault::none) return fault;

    const BitmapPicture picture = unpackBitmap(asBytes(imageData), *headers);
    row.command = kPlayerCommand;
    row.argument = kPlayerArgument;
    for (int r = 0; r < picture.rowCount; ++r) {
        fillRow(picture, r, len);
        waitForModeZeroWithProgress();
        processUserImage(*this, port);
        addRow(row);
        sendData(port);
        ++rowsSent;
    }
    return PlayerFault::none;
}
