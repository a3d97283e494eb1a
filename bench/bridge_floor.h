// The floor of the bridge's ACK -> packet turn: a bare loop doing the bridge's
// exchange and nothing else, run as a child process (host_bench --bridge-loop
// PORT) against the simulator under the bridge's bench conditions. It takes
// the port once, exclusively and raw, as the bridge does while live, then for
// ever: wait for a byte (poll), read it, on ACK write a 56-byte row, pause
// 50 ms. No mode file, no output, no MIDI: what remains of the bridge's turn
// beyond this loop's is the bridge's own.
#pragma once

#include <filesystem>

namespace bench {

[[noreturn]] void bridgeBareLoopProcess(const std::filesystem::path& port);

}  // namespace bench
