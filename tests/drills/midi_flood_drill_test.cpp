// Fault drill at the MIDI end: a flood of messages while the bridge streams
// in live mode.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "tests/drills/drill_support.h"

namespace drills {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMessagesPerBatch = 100;
constexpr auto kBatchEvery = 10ms;  // 10,000 messages a second
constexpr std::size_t kBatches = 300;  // for 3 seconds
// A controller number the flood never uses: its line marks the end.
constexpr std::uint8_t kEndController = 119;

struct Message {
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
};

// The table line the bridge prints for a message of port 0, written out with
// the table's own formats.
std::string tableLine(const Message& m) {
    std::array<char, 128> line{};
    const unsigned channel = m.status & 0x0FU;
    switch (m.status & 0xF0U) {
        case 0x80:
            std::snprintf(line.data(), line.size(),
                          " %3d | %02X %02X %02X | Note Off         | Channel %2u | Pitch    %3u | Velocity %3u\n", 0,
                          unsigned{m.status}, unsigned{m.data1}, unsigned{m.data2}, channel, unsigned{m.data1},
                          unsigned{m.data2});
            break;
        case 0x90:
            std::snprintf(line.data(), line.size(),
                          " %3d | %02X %02X %02X | Note On          | Channel %2u | Pitch    %3u | Velocity %3u\n", 0,
                          unsigned{m.status}, unsigned{m.data1}, unsigned{m.data2}, channel, unsigned{m.data1},
                          unsigned{m.data2});
            break;
        default:
            std::snprintf(line.data(), line.size(),
                          " %3d | %02X %02X %02X | Control Change   | Channel %2u | Number   %3u | Value    %3u\n", 0,
                          unsigned{m.status}, unsigned{m.data1}, unsigned{m.data2}, channel, unsigned{m.data1},
                          unsigned{m.data2});
            break;
    }
    return line.data();
}

// The flood, made up in advance from a fixed seed: mostly Note On over every
// column, some Note Off and Control Change, in running status where the
// status repeats, with MIDI clock bytes between the bytes of messages.
struct Flood {
    std::vector<std::vector<std::uint8_t>> batches;
    std::string expectedTable;
    std::size_t noteOns = 0;
    std::array<std::uint16_t, common::kColumns> finalRow{};
};

Flood makeFlood() {
    Flood flood;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> note(36, 107);
    std::uniform_int_distribution<int> value(0, 127);
    std::uniform_int_distribution<int> controller(1, 100);
    std::optional<std::uint8_t> runningStatus;
    for (std::size_t b = 0; b < kBatches; ++b) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < kMessagesPerBatch; ++i) {
            const int kind = percent(random);
            Message m{0x90, static_cast<std::uint8_t>(note(random)), static_cast<std::uint8_t>(value(random))};
            if (kind >= 90) m = {0xB3, static_cast<std::uint8_t>(controller(random)), m.data2};
            else if (kind >= 80) m.status = 0x80;
            if (runningStatus != m.status) bytes.push_back(m.status);
            runningStatus = m.status;
            bytes.push_back(m.data1);
            if (percent(random) < 2) bytes.push_back(0xF8);  // a clock tick between the data bytes
            bytes.push_back(m.data2);
            flood.expectedTable += tableLine(m);
            if (m.status == 0x90) {
                ++flood.noteOns;
                flood.finalRow[static_cast<std::size_t>(m.data1 - 36) % common::kColumns] = m.data2;
            }
        }
        flood.batches.push_back(std::move(bytes));
    }
    return flood;
}

// The table lines of the bridge's output: everything but the sender's lines.
std::string tableLinesOf(const std::string& out) {
    std::string table;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "Waiting for ACK" || line == "ACK Received: Writing 56 bytes.") continue;
        table += line + "\n";
    }
    return table;
}

// Where two long texts first differ, with a little of each around it.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(a - actual.begin());
    const std::size_t from = at < 200 ? 0 : at - 200;
    return "first difference at byte " + std::to_string(at) + "\nactual:\n" + actual.substr(from, 400) +
           "\nexpected:\n" + expected.substr(from, 400);
}

class MidiFlood : public Drill {};

TEST_F(MidiFlood, EveryMessageIsPrintedAndTheLastRowCarriesTheFinalVelocities) {
    // 10,000 messages a second for three seconds into the bridge's MIDI input
    // while it streams in live mode. The bridge must print every message as
    // its table line, whole and in order (the two threads' lines never mix),
    // keep sending rows all the while, cut no packet, and once the flood is
    // over send the live row with the last velocity of every column.
    const Flood flood = makeFlood();
    startSimulator(kBridgePort);
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    startBridge();
    ASSERT_TRUE(sim->waitForPackets(1)) << bridge->stdoutText();

    const std::size_t rowsBefore = sim->packetCount();
    auto due = std::chrono::steady_clock::now();
    for (const auto& batch : flood.batches) {
        ASSERT_TRUE(midi.send(batch));
        due += kBatchEvery;
        std::this_thread::sleep_until(due);  // the flood's pace, not a wait for an event
    }
    const std::size_t rowsDuringFlood = sim->packetCount() - rowsBefore;
    const std::array<std::uint8_t, 3> end{0xB3, kEndController, 0};
    ASSERT_TRUE(midi.send(end));

    // The end marker's line comes after every line of the flood. Polled at a
    // gentle pace: the output runs to megabytes.
    const std::string endLine = tableLine({end[0], end[1], end[2]});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (bridge->stdoutText().find(endLine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string table = tableLinesOf(bridge->stdoutText());
    ASSERT_THAT(table, testing::EndsWith(endLine)) << "the flood's lines did not all arrive";
    EXPECT_TRUE(table == flood.expectedTable + endLine)
        << "a table line is missing, mixed or out of order: " << firstDifference(table, flood.expectedTable + endLine);
    EXPECT_EQ(player_e2e::countOf(table, "| Note On "), flood.noteOns);

    const std::size_t afterFlood = sim->packetCount();
    ASSERT_TRUE(sim->waitForPackets(afterFlood + 2));
    const auto packets = sim->packets();
    EXPECT_EQ(packets.back().row.onTimes, flood.finalRow);
    EXPECT_GE(rowsDuringFlood, 5U) << "the bridge stopped streaming during the flood";
    for (const auto& packet : packets) EXPECT_TRUE(isBridgeRow(packet.row));
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
}

}  // namespace
}  // namespace drills
