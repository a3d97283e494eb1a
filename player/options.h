// The image player's command line: bitmap_player [-cFILE] [-bFILE] [-pPORT] [p1 ... p16]
//
// Options are taken from the front of the argument list for as long as the
// next argument begins with '-'; the value follows the two option characters
// in the same argument ("-pCOM4"; "-c" alone sets an empty name). An option
// letter other than c, b or p is reported and skipped, never fatal. Scanning
// stops at the first argument that does not begin with '-': what remains are
// the pattern arguments, and exactly sixteen of them select the manual pattern.
//
// The parsing is pure: it returns the options and the text to print for the
// unsupported ones, and main() prints that text.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace player {

inline constexpr std::size_t kManualPatternArgumentCount = 16;

struct PlayerOptions {
    std::string configFile = "config.txt";
    std::string bitmapFile = "images2.bmp";
    std::string port = "COM3";
    std::vector<std::string> patternArguments;  // what follows the options

    // Exactly sixteen pattern arguments select the manual pattern; any other
    // count (fifteen, seventeen) plays the bitmap and ignores them.
    [[nodiscard]] bool wantsManualPattern() const {
        return patternArguments.size() == kManualPatternArgumentCount;
    }
};

struct ParsedCommandLine {
    PlayerOptions options;
    std::string messages;  // the unsupported-option reports, for standard output
};

// `arguments` excludes the program name.
ParsedCommandLine parseCommandLine(std::span<const char* const> arguments);

// The integer an argument stands for, the way atoi() reads it (leading blanks,
// optional sign, digits up to the first other character, 0 when there are
// none), but with defined behaviour on overflow: the value wraps to 32 bits.
int patternArgumentValue(const std::string& argument);

}  // namespace player
