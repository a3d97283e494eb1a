// The image player's way out to the display controller.
//
// Every row goes the same road: addRow() stamps the magic and queues the row in
// `rows`, then sendData() opens the port, hands over the queued rows under the
// ACK handshake (one byte read before each row; ACK 0x06 lets the 56-byte
// packet go out whole) and closes the port again, so that between two rows the
// player holds no descriptor and the MIDI bridge can take the port.
//
// A busy or missing port is retried without limit ("Couldn't open <name>" and
// "Trying Hard!" once, then every 10 ms). A device that goes away while a row
// waits for its ACK (adapter unplugged) sends the player back to that retry
// path; the row stays at the front of the queue and goes out first, whole,
// when the device is back.
#pragma once

#include <deque>
#include <string>

#include "common/row_packet.h"

namespace player {

// The process-wide queue of row packets, first in first out. Single-threaded.
extern std::deque<common::rowData> rows;

// Writes the magic "KZRW" into `row` and appends it to `rows`.
void addRow(common::rowData row);

// Opens `port` (retrying without limit), sends every queued row and closes the
// port. Prints "Open Thing" after the first attempt to open and "Close Thing"
// at the end, plus the handshake's lines. Returns 0.
int sendData(const std::string& port);

// Reads the 8-byte performance record from `port` into `record`, assembling
// reads of up to the missing bytes in order; a read that yields no byte is
// repeated. Returns -1 (after "Couldn't open <port>") when the port cannot be
// opened; it is never retried. Otherwise returns 0. When the device goes away
// before all 8 bytes have arrived, the reading ends and `record` is left as it
// was: a partial record would only report a wrong rate.
int readPerformanceData(const std::string& port, common::performanceData& record);

}  // namespace player
