// The host side of the device handshake, shared by both programs.
//
// Both programs open the port with the same retry loop and send a row with the
// same exchange: print "Waiting for ACK", read one byte, and on ACK write the
// whole packet and print "ACK Received: Writing 56 bytes." (after the write, so
// that nothing stands between the device's ACK and the packet).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/row_packet.h"
#include "platform/serial.h"

// Opens `name`. When the first attempt fails, prints "Couldn't open <name>" and
// "Trying Hard!" once (and the reason on stderr), then tries again every
// platform::kRetryPause for as long as keepTrying() says so. Returns nullopt
// only when keepTrying() returned false.
std::optional<platform::SerialPort> openPortRetrying(std::string_view name,
                                                     const std::function<bool()>& keepTrying);

enum class HandshakeOutcome {
    sent,        // ACK read and the whole packet written
    notAck,      // another byte, or none within the read time-out
    deviceGone,  // the device went away while reading or writing
};

// One exchange: "Waiting for ACK", read one byte, on ACK write the row that
// rowAtAck() gives at that moment whole and print "ACK Received: Writing 56
// bytes." (also when the write failed). The row is taken only once the ACK has
// arrived, so a live row edited while the device was busy goes out as it is
// then. Each line is one printf call, which stdio keeps whole against other
// threads' output.
HandshakeOutcome awaitAckAndSend(platform::SerialPort& port, const std::function<rowData()>& rowAtAck);
