#include "player/display_link.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <thread>

#include "common/handshake.h"
#include "platform/serial.h"

std::deque<rowData> rows;

namespace {

bool alwaysKeepTrying() { return true; }

// Opens the port, retrying until it succeeds. "Open Thing" follows the first
// attempt, and a failure of that attempt is reported after it, once, by the
// shared retry loop.
platform::SerialPort openPortForSending(const std::string& port) {
    std::optional<platform::SerialPort> opened = platform::SerialPort::open(port);
    std::printf("Open Thing\n");
    if (!opened) opened = openPortRetrying(port, alwaysKeepTrying);
    return std::move(*opened);
}

}  // namespace

void addRow(rowData row) {
    row.magic = kRowMagic;
    rows.push_back(row);
}

int sendData(const std::string& port) {
    std::optional<platform::SerialPort> link = openPortForSending(port);
    while (!rows.empty()) {
        switch (awaitAckAndSend(*link, [] { return rows.front(); })) {
            case HandshakeOutcome::sent:
                rows.pop_front();
                break;
            case HandshakeOutcome::notAck:
                break;
            case HandshakeOutcome::deviceGone:
                // Let the dead descriptor go before waiting for the device to
                // come back; the row stays queued and goes out first.
                link.reset();
                std::this_thread::sleep_for(platform::kRetryPause);
                link = openPortRetrying(port, alwaysKeepTrying);
                break;
        }
    }
    std::printf("Close Thing\n");
    link.reset();
    return 0;
}

int readPerformanceData(const std::string& port, performanceData& record) {
    std::string reason;
    std::optional<platform::SerialPort> link = platform::SerialPort::open(port, &reason);
    if (!link) {
        std::printf("Couldn't open %s\n", port.c_str());
        std::fprintf(stderr, "%s\n", reason.c_str());
        return -1;
    }
    PerformanceRecordBytes bytes{};
    std::size_t received = 0;
    while (received < bytes.size()) {
        const platform::ChunkRead chunk = link->readSome(std::span(bytes).subspan(received));
        if (chunk.status == platform::ReadStatus::deviceGone) {
            std::fprintf(stderr, "%s: the device went away after %zu of %zu bytes of the performance record\n",
                         port.c_str(), received, bytes.size());
            return 0;
        }
        if (chunk.status == platform::ReadStatus::byte) received += chunk.count;
    }
    record = unpackPerformance(bytes);
    return 0;
}
