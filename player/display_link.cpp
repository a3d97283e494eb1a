#include "player/display_link.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/handshake.h"
#include "platform/console_output.h"
#include "devices/serial.h"

namespace player {

std::deque<common::rowData> rows;

namespace {

bool alwaysKeepTrying() { return true; }

// After a performance record has been awaited this long, standard error says
// what the player waits for (the wait itself goes on as before).
constexpr std::chrono::seconds kRecordWaitReport{5};

// Opens the port, retrying until it succeeds. "Open Thing" follows the first
// attempt; a failure of that attempt is reported after it, once, by the
// shared retry loop.
devices::SerialPort openPortForSending(const std::string& port) {
    common::OpenAttempt first = common::tryOpenPort(port);
    platform::writeOutput("Open Thing\n");
    if (!first.port) first.port = common::retryAfterFailedOpen(port, first, alwaysKeepTrying);
    return std::move(*first.port);
}

// Lets the dead or stuck descriptor go before waiting for the device again.
void reopen(std::optional<devices::SerialPort>& link, const std::string& port, bool discard) {
    if (discard) link->discardAndClose();
    link.reset();
    platform::flushHeldOutput();
    std::this_thread::sleep_for(devices::kRetryPause);
    link = common::openPortRetrying(port, alwaysKeepTrying);
}

}  // namespace

void addRow(common::rowData row) {
    // Whatever the caller left in the magic, the row goes out as a row is made.
    rows.push_back(common::makeRow({row.command, row.argument}, row.onTimes));
}

int sendData(const std::string& port) {
    std::optional<devices::SerialPort> link = openPortForSending(port);
    common::StuckLineReport line(port);
    // The last row written: delivered only once the port closes without
    // discarding anything.
    std::optional<common::rowData> lastWritten;
    for (;;) {
        while (!rows.empty()) {
            switch (common::awaitAckAndSend(*link, [] { return rows.front(); })) {
                case common::HandshakeOutcome::sent:
                    line.moving();
                    lastWritten = rows.front();
                    rows.pop_front();
                    break;
                case common::HandshakeOutcome::notAck:
                    break;
                case common::HandshakeOutcome::deviceGone:
                    // The row stays queued and goes out first when the device is back.
                    reopen(link, port, false);
                    break;
                case common::HandshakeOutcome::lineStuck:
                    line.stuck();
                    reopen(link, port, true);
                    break;
            }
        }
        if (link->close() == devices::CloseResult::delivered || !lastWritten) break;
        // The device stopped taking bytes before the last packet had left: it
        // was not delivered, so it goes out again whole.
        line.stuck();
        rows.push_front(*lastWritten);
        lastWritten.reset();
        reopen(link, port, false);
    }
    platform::writeOutput("Close Thing\n");
    return 0;
}

int readPerformanceData(const std::string& port, common::performanceData& record) {
    std::string reason;
    std::optional<devices::SerialPort> link = devices::SerialPort::open(port, &reason);
    if (!link) {
        platform::printOutput("Couldn't open %s\n", port.c_str());
        common::reportOpenFailure(port, reason);
        return -1;
    }
    common::PerformanceRecordBytes bytes{};
    std::size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    bool waitReported = false;
    while (received < bytes.size()) {
        const devices::ChunkRead chunk = link->readSome(std::span(bytes).subspan(received));
        if (chunk.status == devices::ReadStatus::deviceGone) {
            // Counts as text: the Windows C library's printf knows no %zu.
            platform::printDiagnostic("%s: the device went away after %s of %s bytes of the performance record\n",
                                      port.c_str(), std::to_string(received).c_str(),
                                      std::to_string(bytes.size()).c_str());
            return 0;
        }
        if (chunk.status == devices::ReadStatus::byte) received += chunk.count;
        if (!waitReported && std::chrono::steady_clock::now() - start >= kRecordWaitReport) {
            waitReported = true;
            platform::printDiagnostic("%s: still waiting for the device's performance record (%s of %s bytes so far)\n",
                                      port.c_str(), std::to_string(received).c_str(),
                                      std::to_string(bytes.size()).c_str());
        }
    }
    record = common::unpackPerformance(bytes);
    return 0;
}

}  // namespace player
