#include <cstdint>
#include <vector>

#include "bench/callback_harness.h"
#include "bench/host/fixtures.h"
#include "bench/host/measuring.h"
#include "bench/host/stages.h"
#include "devices/midi_in.h"
#include "midi_bridge/midi_monitor.h"

namespace bench {
namespace {

// midiInputProc timed call by call, with standard output going into a pipe
// that a thread drains, as when the bridge's table goes to a pipe or a log.
Summary measureCallback(std::size_t calls) {
    const CallbackInput input;
    std::vector<double> micros;
    micros.reserve(calls);
    {
        const StdoutIntoPipe redirect;
        if (!redirect.ok()) giveUp("cannot make a pipe");
        for (std::size_t i = 0; i < calls; ++i) {
            const std::uint32_t note = 36 + static_cast<std::uint32_t>(i % 72);
            const std::uint32_t velocity = 1 + static_cast<std::uint32_t>(i % 127);
            const std::uint32_t message = 0x90U | (note << 8U) | (velocity << 16U);
            const auto begin = Clock::now();
            midi_bridge::midiInputProc(input, devices::kMidiData, 0, message, 0);
            micros.push_back(microsOf(Clock::now() - begin));
        }
    }
    return summarize(std::move(micros));
}

}  // namespace

void callbackStage(Report& report) {
    const Summary callback = measureCallback(20000);
    report.atMost("MIDI callback per message, median", callback.median, 20, "us", 2);
    report.info("MIDI callback per message, p99 / max",
                fixed(callback.p99, 2) + " / " + fixed(callback.max, 2) + " us");
}

}  // namespace bench
