#include "player/bitmap.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/console_output.h"
#include "player/display_link.h"
#include "player/mode.h"
#include "player/user_pattern.h"

namespace {

constexpr std::uint16_t kMicrosPerTick = 50;

bool readWholeFile(const std::string& fileName, std::vector<std::uint8_t>& bytes) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file.is_open()) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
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
    std::ifstream file(fileName);
    if (!file.is_open()) return PlayerFault::configCannotOpen;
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
    if (!readWholeFile(fileName, imageData)) return PlayerFault::bitmapCannotOpen;
    const std::optional<BmpHeaders> headers = readBmpHeaders(imageData);
    if (!headers) return PlayerFault::bitmapNotBmp;
    fileHeader = headers->fileHeader;
    infoHeader = headers->infoHeader;
    if (const PlayerFault fault = checkBmp(fileHeader, infoHeader, len, bpp); fault != PlayerFault::none) return fault;

    const BitmapPicture picture = unpackBitmap(imageData, *headers);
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
