// The stages of a host_bench run; each measures one side of the programs and
// adds its figures to the report.
#pragma once

#include "bench/host/report.h"

namespace bench {

// The image player and the reference loop with a device that ACKs at once.
void throughputStage(Report& report);
// ACK -> packet with that device, the player in turns with the reference loop.
void instantStage(Report& report);
// The same with the device paced as a 115200-baud line; the player's peak
// memory is raised to what it reached.
void pacedStage(Report& report, unsigned long& peakKiB);
// The image player's waiting states: CPU beside the floor loops.
void playerStage(Report& report, unsigned long& peakKiB);
// The MIDI bridge: notes in live mode, then its waiting states.
void bridgeStage(Report& report);
// The bridge's MIDI callback, timed call by call in this process.
void callbackStage(Report& report);
// The console's "Now showing" feed (its event stream) against what the display received.
void showingStage(Report& report);

}  // namespace bench
