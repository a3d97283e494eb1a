// The loops host_bench runs as child processes of its own (this program
// started again with one of the options below), to set the programs' figures
// beside what any host must spend on this machine:
// - host_bench --reference-loop DIR [lines]: one row's unavoidable work, the
//   way the player must do it, over and over (with "lines" also printing the
//   six lines the player prints for every row);
// - host_bench --mode-poll-loop DIR: read the mode file, sleep 10 ms, again;
// - host_bench --busy-port-loop DIR: try to take the port every 10 ms;
// - host_bench --bridge-loop DIR: the floor of the bridge's ACK -> packet
//   turn, the bridge's exchange and nothing else: take the port once,
//   exclusively and raw, as the bridge does while live, then for ever wait
//   for a byte (poll), read it, on ACK write a 56-byte row, pause 50 ms. No
//   mode file, no output, no MIDI: what remains of the bridge's turn beyond
//   this loop's is the bridge's own.
// Each runs until it is stopped.
#pragma once

#include <string_view>

namespace bench {

inline constexpr std::string_view kReferenceLoopOption = "--reference-loop";
inline constexpr std::string_view kModePollLoopOption = "--mode-poll-loop";
inline constexpr std::string_view kBusyPortLoopOption = "--busy-port-loop";
inline constexpr std::string_view kBridgeLoopOption = "--bridge-loop";
// The reference loop's second argument: print the player's lines too.
inline constexpr std::string_view kWithLinesArgument = "lines";

// Runs the loop the command line asks for (never returns then); returns when
// it asks for none.
void runChildLoopIfAsked(int argc, char** argv);

}  // namespace bench
