// BmpParser: the image player's one stateful object.
//
// main() makes one for the life of the process. parseConfig() loads the
// on-time of every display column from a text file; parseBmp() then shows a
// one-bit-per-pixel bitmap once, top row first: for every image row it prints
// the row's 24 on-times run together, waits for mode 0 (with progress
// messages), lets a pending user pattern go out first and sends the row. The
// parser reads and checks the file; the pass itself is playPicture()
// (picture_pass.h), which gets the picture and the on-times as values.
//
// Faults in the input files are returned as a PlayerFault; main() prints the
// fault's sentence on standard error and ends with status 1. Nothing is sent
// to the device before a fault of the file being read is found.
#pragma once

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <vector>

#include "common/bmp_reader.h"
#include "common/player_faults.h"

namespace player {

// What reading a configuration text yields: the on-times (count entries, 0 for
// an entry whose extraction failed before any value was stored), the "Blah "
// lines echoed on the way, and the fault (none when the text is good).
struct ConfigReading {
    std::vector<std::uint16_t> onTimes;
    std::string echo;
    common::PlayerFault fault = common::PlayerFault::none;
};

// Reads `count` unsigned 16-bit decimal numbers (white space before each is
// skipped), echoing "Blah <value>" after each. A read that reaches the end of
// the text stops the reading with configWidthMismatch: so at least one
// character must follow the last number used (24 numbers and a line end are
// fine, the same without the line end are not). A token that is not such a
// number (a letter, a value above 65535) makes every later read fail too;
// after all `count` echoes that is configUnreadable. Numbers after the
// count-th are ignored. Pure: no files, no output.
ConfigReading readConfigText(std::istream& text, int count);

class BmpParser {
public:
    BmpParser() = default;

    // Sets the display width to `count` and loads `count` on-times (in
    // microseconds) from the named text file, printing the "Blah " lines.
    // Returns configCannotOpen, configWidthMismatch, configUnreadable or none.
    common::PlayerFault parseConfig(const std::string& fileName, int count);

    // The configured on-times, column 0 first; valid while the parser lives.
    [[nodiscard]] std::span<const std::uint16_t> getOnTimes() const { return onTimes; }

    // Shows the bitmap once on the display controller at `port`. `len` must be
    // the configured width (else bitmapWidthMismatch); the file must open
    // (bitmapCannotOpen: also a FIFO, a device, a directory), hold at least
    // the 58 header bytes (bitmapNotBmp), pass checkBmp against `len` and
    // `bpp`, and declare at most 64 MiB of pixel rows (bitmapTooBig). Only the
    // headers and the declared rows are read: bytes beyond them are never
    // read, so a file with a long tail plays; rows the file does not hold
    // (it ends first, or the pixel data lies beyond its end) play dark.
    // Returns none after the last row.
    common::PlayerFault parseBmp(const std::string& fileName, const std::string& port, int len, int bpp);

    // How many image rows the last parseBmp() pass sent (0 for a height of 0).
    [[nodiscard]] int rowsSentLastPass() const { return rowsSent; }

private:
    common::bmpFileHeader fileHeader;
    common::bmpInfoHeader infoHeader;
    std::string imageData;  // the whole current bitmap file (at most 64 MiB)
    int maxWidth = 0;
    std::vector<std::uint16_t> onTimes;
    int rowsSent = 0;
};

// Before every bitmap row: shows a pending user pattern with the parser's
// on-times (see processUserPattern() in user_pattern.h).
void processUserImage(BmpParser& parser, const std::string& port);

}  // namespace player
