#include "midi_bridge/live_sender.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/handshake.h"
#include "common/program_activity.h"
#include "midi_bridge/live_row.h"
#include "midi_bridge/midi_monitor.h"
#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "platform/console_output.h"
#include "platform/state_dir.h"

namespace midi_bridge {

namespace {

constexpr std::chrono::milliseconds kPauseAfterSend{50};
constexpr std::chrono::milliseconds kModePollPause{10};

// "Could not open mode.txt.", and its mirror on standard error with the
// reason: the one line of this episode (the bridge ends here).
int modeFileMissing(const std::string& reason) {
    platform::writeOutput("Could not open mode.txt.\n");
    platform::printDiagnostic("Could not open mode.txt.: %s\n", reason.c_str());
    return -1;
}

}  // namespace

std::optional<int> readModeByte(std::string* failure) {
    // Read on the main thread only: the episode lasts the process.
    static state::EntryEpisode episode;
    const std::filesystem::path path = state::modePath(platform::stateDirectory());
    static platform::RereadEntry modeFile;
    const platform::EntryReading reading = modeFile.read(path, state::kModeRule);
    const std::optional<std::string> text = state::modeTextOf(reading);
    if (!text) {
        // Reported once by the caller, on the line that mirrors "Could not
        // open mode.txt.".
        if (failure) *failure = state::modeOpenFailureReason(reading, path);
        return std::nullopt;
    }
    if (const auto line = episode.lineFor(reading)) platform::writeDiagnostic(*line + "\n");
    return state::modeFirstByte(*text);
}

std::optional<devices::SerialPort> openBridgePortOnce() {
    // A failure needs no line here: when live mode wants the port, the retry
    // path reports it.
    return devices::SerialPort::open(kBridgePortName);
}

int sendLiveRow(std::optional<devices::SerialPort>& port, common::StuckLineReport& line) {
    if (!port) {
        platform::printOutput("Couldn't open %d\n", -1);
        return -1;
    }
    switch (common::awaitAckAndSend(*port, [] { return liveRow.snapshot(); })) {
        case common::HandshakeOutcome::sent:
            line.moving();
            std::this_thread::sleep_for(kPauseAfterSend);
            break;
        case common::HandshakeOutcome::notAck:
            // No go-ahead: start over on a fresh open. If that fails, the next
            // live pass takes the port back through the retry path.
            port.reset();
            port = openBridgePortOnce();
            break;
        case common::HandshakeOutcome::deviceGone:
            // A device that hangs up right after every open must not make
            // the reopen spin: the retry pace holds here too.
            port.reset();
            std::this_thread::sleep_for(devices::kRetryPause);
            break;
        case common::HandshakeOutcome::lineStuck:
            // The live row is taken afresh at the next ACK; the port is let go
            // so that the mode file is read again before the next attempt.
            line.stuck();
            port->discardAndClose();
            port.reset();
            std::this_thread::sleep_for(devices::kRetryPause);
            break;
    }
    return 0;
}

int runLiveSender() {
    std::optional<devices::SerialPort> port = openBridgePortOnce();
    common::StuckLineReport line(kBridgePortName);
    for (;;) {
        std::string failure;
        const auto mode = readModeByte(&failure);
        if (!mode) return modeFileMissing(failure);
        common::programActivity().setLive(isLiveMode(*mode));
        if (!isLiveMode(*mode)) {
            common::programActivity().waitingForMode();
            port.reset();
            std::this_thread::sleep_for(kModePollPause);
            continue;
        }
        if (!port) {
            bool modeFileGone = false;
            port = common::openPortRetrying(kBridgePortName, [&modeFileGone, &failure] {
                const auto current = readModeByte(&failure);
                modeFileGone = !current;
                return current && isLiveMode(*current);
            });
            if (modeFileGone) return modeFileMissing(failure);
            if (!port) continue;  // live mode ended while waiting for the port
        } else {
            common::programActivity().portOpened();
        }
        sendLiveRow(port, line);
    }
}

}  // namespace midi_bridge
