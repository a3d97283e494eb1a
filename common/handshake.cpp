#include "common/handshake.h"

#include <cstdio>
#include <string>
#include <thread>

std::optional<platform::SerialPort> openPortRetrying(std::string_view name,
                                                     const std::function<bool()>& keepTrying) {
    std::string reason;
    if (auto port = platform::SerialPort::open(name, &reason)) return port;

    // printf, not std::cout: the programs interleave these lines with their own
    // printf output and rely on stdio and the C++ streams being synchronised.
    const std::string nameText(name);
    std::printf("Couldn't open %s\n", nameText.c_str());
    std::printf("Trying Hard!\n");
    std::fprintf(stderr, "%s\n", reason.c_str());

    // The port is busy (the other program's turn) or unplugged: try again at a
    // gentle pace rather than spinning a core until it comes back.
    while (keepTrying()) {
        std::this_thread::sleep_for(platform::kRetryPause);
        if (auto port = platform::SerialPort::open(name)) return port;
    }
    return std::nullopt;
}

HandshakeOutcome awaitAckAndSend(platform::SerialPort& port, const std::function<rowData()>& rowAtAck) {
    std::printf("Waiting for ACK\n");
    const platform::ByteRead reply = port.readByte();
    if (reply.status == platform::ReadStatus::deviceGone) return HandshakeOutcome::deviceGone;
    if (reply.status == platform::ReadStatus::timeout || reply.value != kAck) return HandshakeOutcome::notAck;

    // The packet goes out before the line is printed: the device is waiting,
    // and a write to a terminal or a pipe (whose reader may be woken in our
    // place) has no business between its ACK and its packet.
    const RowPacketBytes packet = packRow(rowAtAck());
    const platform::WriteStatus written = port.writeAll(packet);
    std::printf("ACK Received: Writing %d bytes.\n", static_cast<int>(kRowPacketSize));
    if (written != platform::WriteStatus::written) return HandshakeOutcome::deviceGone;
    return HandshakeOutcome::sent;
}
