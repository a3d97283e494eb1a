// Command line of display_sim, parsed into simulator options.
//
// parseCommandLine() returns the options, or an error sentence for the user
// (main prints it and exits with status 2). It uses getopt_long, so it is not
// for two threads at once; options and their values may come in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "display_sim/display_simulator.h"

namespace display_sim {

struct CommandLine {
    SimulatorOptions simulator;  // stateDir empty: $TESSALINE_DIR or the build's default
    std::filesystem::path recordFile;  // empty: packet lines go to standard output
    std::optional<std::size_t> exitAfterPackets;
    bool draw = false;                 // shaded rows on standard output instead of packet lines
    bool colour = false;               // drawn in terminal grey levels
    std::uint16_t fullScale = 0;       // on-time drawn brightest; 0: the largest seen
    std::filesystem::path pngFile;     // empty: no picture
    std::size_t pngEvery = 0;          // rewrite the picture every N rows (0: at the end only)
    std::size_t pngRows = 0;           // the picture holds the last N rows (0: the recorder's default)
    bool help = false;
    bool version = false;
};

// argv without the program name. Returns the parsed line or an error text.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& arguments);

// The --help text.
std::string usageText();

// One line per packet: "<n> cmd <command> arg <argument> | <on-time 0> ... <on-time 23>".
std::string packetLine(const ReceivedPacket& packet);

}  // namespace display_sim
