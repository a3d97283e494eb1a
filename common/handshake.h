// The host side of the device handshake, shared by both programs.
//
// Both programs open the port with the same retry loop and send a row with the
// same exchange: print "Waiting for ACK", read one byte, and on ACK write the
// whole packet and print "ACK Received: Writing 56 bytes." (after the write, so
// that nothing stands between the device's ACK and the packet).
//
// Standard error gets one line per episode: a port that cannot be opened (a
// port merely busy for under a second is the programs' normal hand-over and no
// episode), a line that takes no bytes, and that line moving again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/row_packet.h"
#include "devices/serial.h"

namespace common {

// One attempt to open a port, and why it failed.
struct OpenAttempt {
    std::optional<devices::SerialPort> port;
    std::string reason;  // one line: the resolved path and the system's reason
    bool busy = false;   // another holder has the port
};

// One attempt to open `name`; with `waiting`, a port found locked keeps its
// descriptor there for the next attempt (devices::BusyPort).
[[nodiscard]] OpenAttempt tryOpenPort(std::string_view name, devices::BusyPort* waiting = nullptr);

// The standard error line of a failed open: "Couldn't open <name>: <reason>".
void reportOpenFailure(std::string_view name, const std::string& reason);

// Opens `name`. When the first attempt fails, goes on as
// retryAfterFailedOpen(). Returns nullopt only when keepTrying() returned false.
std::optional<devices::SerialPort> openPortRetrying(std::string_view name,
                                                     const std::function<bool()>& keepTrying);

// After the failed attempt `first`: prints "Couldn't open <name>" and "Trying
// Hard!" once, then tries again every devices::kRetryPause for as long as
// keepTrying() says so. The reason goes to standard error once, when the
// episode starts: at once for any failure but a busy port, after a second of
// trying for a busy one.
std::optional<devices::SerialPort> retryAfterFailedOpen(std::string_view name, const OpenAttempt& first,
                                                         const std::function<bool()>& keepTrying);

enum class HandshakeOutcome {
    sent,        // ACK read and the whole packet written
    notAck,      // another byte, or none within the read time-out
    deviceGone,  // the device went away while reading or writing
    lineStuck,   // ACK read, but the line took the packet's bytes too slowly
};

// One exchange: "Waiting for ACK", read one byte, on ACK write the row that
// rowAtAck() gives at that moment whole and print "ACK Received: Writing 56
// bytes." (also when the write failed). The row is taken only once the ACK has
// arrived, so a live row edited while the device was busy goes out as it is
// then.
HandshakeOutcome awaitAckAndSend(devices::SerialPort& port, const std::function<rowData()>& rowAtAck);

// Says on standard error, once each, when a port's line sticks (a packet it
// did not take in time, or output discarded at close) and when it moves again.
class StuckLineReport {
public:
    explicit StuckLineReport(std::string_view portName) : portName_(portName) {}
    void stuck();
    void moving();

private:
    std::string portName_;
    bool stuck_ = false;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace common
