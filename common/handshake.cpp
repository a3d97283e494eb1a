#include "common/handshake.h"

#include <cstdio>
#include <thread>

#include "common/program_activity.h"
#include "platform/console_output.h"

namespace common {

namespace {

// The programs hand the port to each other all the time; a port busy for
// less than this is that hand-over, not a fault worth a line.
constexpr std::chrono::seconds kBusyEpisode{1};

}  // namespace

void reportOpenFailure(std::string_view name, const std::string& reason) {
    const std::string nameText(name);
    platform::printDiagnostic("Couldn't open %s: %s\n", nameText.c_str(), reason.c_str());
}

OpenAttempt tryOpenPort(std::string_view name, devices::BusyPort* waiting) {
    OpenAttempt attempt;
    attempt.port = devices::SerialPort::open(name, &attempt.reason, &attempt.busy, waiting);
    if (attempt.port) {
        programActivity().portOpened();
    } else {
        programActivity().openFailed(attempt.busy);
    }
    return attempt;
}

std::optional<devices::SerialPort> openPortRetrying(std::string_view name,
                                                     const std::function<bool()>& keepTrying) {
    OpenAttempt first = tryOpenPort(name);
    if (first.port) return std::move(first.port);
    return retryAfterFailedOpen(name, first, keepTrying);
}

std::optional<devices::SerialPort> retryAfterFailedOpen(std::string_view name, const OpenAttempt& first,
                                                         const std::function<bool()>& keepTrying) {
    const auto start = std::chrono::steady_clock::now();
    bool reported = false;
    const auto reportOnce = [&](const OpenAttempt& attempt) {
        if (reported) return;
        if (attempt.busy && std::chrono::steady_clock::now() - start < kBusyEpisode) return;
        reportOpenFailure(name, attempt.reason);
        reported = true;
    };
    // The mirror on standard error stands right after the line it mirrors.
    platform::printOutput("Couldn't open %s\n", std::string(name).c_str());
    reportOnce(first);
    platform::writeOutput("Trying Hard!\n");

    // The port is busy (the other program's turn) or unplugged: try again at a
    // gentle pace rather than spinning a core until it comes back.
    devices::BusyPort waiting;
    while (keepTrying()) {
        platform::flushHeldOutput();
        std::this_thread::sleep_for(devices::kRetryPause);
        OpenAttempt attempt = tryOpenPort(name, &waiting);
        if (attempt.port) return std::move(attempt.port);
        reportOnce(attempt);
    }
    return std::nullopt;
}

HandshakeOutcome awaitAckAndSend(devices::SerialPort& port, const std::function<rowData()>& rowAtAck) {
    platform::writeOutput("Waiting for ACK\n");
    const devices::ByteRead reply = port.readByte();
    if (reply.status == devices::ReadStatus::deviceGone) {
        programActivity().deviceGone();
        return HandshakeOutcome::deviceGone;
    }
    if (reply.status == devices::ReadStatus::timeout || reply.value != kAck) return HandshakeOutcome::notAck;

    // The packet goes out before the line is printed: the device is waiting,
    // and a write to a terminal or a pipe (whose reader may be woken in our
    // place, or may take nothing at all) has no business between its ACK and
    // its packet.
    const RowPacketBytes packet = packRow(rowAtAck());
    const devices::WriteStatus written = port.writeAll(packet);
    platform::printOutput("ACK Received: Writing %d bytes.\n", static_cast<int>(kRowPacketSize));
    switch (written) {
        case devices::WriteStatus::written:
            programActivity().rowDelivered();
            return HandshakeOutcome::sent;
        case devices::WriteStatus::stuck:
            programActivity().lineStuck();
            return HandshakeOutcome::lineStuck;
        case devices::WriteStatus::deviceGone:
            break;
    }
    programActivity().deviceGone();
    return HandshakeOutcome::deviceGone;
}

void StuckLineReport::stuck() {
    programActivity().lineStuck();
    if (stuck_) return;
    stuck_ = true;
    since_ = std::chrono::steady_clock::now();
    platform::printDiagnostic("%s: the line takes no bytes (flow control held off?); the row waits and goes out again whole\n",
                 portName_.c_str());
}

void StuckLineReport::moving() {
    if (!stuck_) return;
    stuck_ = false;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
    platform::printDiagnostic("%s: the line moves again after %.1f s\n", portName_.c_str(), seconds);
}

}  // namespace common
