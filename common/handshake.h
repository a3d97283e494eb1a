// The host side of the device handshake, shared by both programs.
//
// Both programs open the port with the same retry loop and send a row with the
// same exchange: print "Waiting for ACK", read one byte, and on ACK print
// "ACK Received: Writing 56 bytes." and write the whole packet.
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

// One exchange: "Waiting for ACK", read one byte, on ACK write `row` whole.
HandshakeOutcome awaitAckAndSend(platform::SerialPort& port, const rowData& row);
