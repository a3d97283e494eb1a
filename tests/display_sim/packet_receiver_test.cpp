/*
 * Feeds byte streams to a PacketReceiver and compares the packets completed, the fault counts and
 * the bytes left pending with a table. Each stream runs through a fresh receiver twice, whole and
 * then in single bytes, because the decoding state has to carry over from one feed call to the
 * next. A separate test covers a host that closes in mid-packet and then sends again.
 */
#include "display_sim/packet_receiver.h"

#include "tests/display_sim/packet_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace display_sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

using sim_test::packetBytes;

// The count must not exceed the size of the input, as the end iterator is not checked.
Bytes prefix(const Bytes& bytes, std::size_t count) { return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)}; }

Bytes text(const std::string& chars) { return {chars.begin(), chars.end()}; }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct ReceiveCase {
    std::string name;
    Bytes input;
    std::vector<Bytes> expectedPackets;
    FaultCounts expectedFaults;
    std::size_t expectedPending = 0;
};

class PacketReceiverCases : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(PacketReceiverCases, DecodesAndCountsFaults) {
    const ReceiveCase& c = GetParam();
    // Byte by byte and all at once must agree.
    for (const bool oneByOne : {false, true}) {
        PacketReceiver receiver;
        std::vector<Bytes> packets;
        const auto take = [&](std::span<const std::uint8_t> bytes) {
            // Copies each completed packet into a vector of its own, so that packets gathered over
            // many feed calls compare with the table in one step.
            for (const auto& packet : receiver.feed(bytes)) packets.emplace_back(packet.begin(), packet.end());
        };
        if (oneByOne) {
            for (const std::uint8_t byte : c.input) take(std::span(&byte, 1));
        } else {
            take(c.input);
        }
        EXPECT_EQ(packets, c.expectedPackets) << (oneByOne ? "one by one" : "at once");
        EXPECT_EQ(receiver.faults(), c.expectedFaults) << (oneByOne ? "one by one" : "at once");
        EXPECT_EQ(receiver.pendingBytes(), c.expectedPending);
    }
}

// The expected faults read as runs of bad bytes, packets cut short, and bytes skipped. "A" before
// one packet and "KZRX" before the next are two runs of 1 + 4 bytes, hence {2, 0, 5}. An
// unfinished packet is no fault while the host is still there: its 20 bytes are only pending.
INSTANTIATE_TEST_SUITE_P(
    Streams, PacketReceiverCases,
    ::testing::Values(
        ReceiveCase{"OnePacket", packetBytes(1), {packetBytes(1)}, {}},
        ReceiveCase{"TwoPacketsBackToBack", join({packetBytes(1), packetBytes(100)}),
                    {packetBytes(1), packetBytes(100)}, {}},
        ReceiveCase{"GarbageBeforeAPacket", join({text("xyz"), packetBytes(7)}), {packetBytes(7)}, {1, 0, 3}},
        ReceiveCase{"FalseStartOfTheMagic", join({text("KZKZ"), packetBytes(7)}), {packetBytes(7)}, {1, 0, 4}},
        ReceiveCase{"BadMagicInEachOfTwoPlaces",
                    join({text("A"), packetBytes(1), text("KZRX"), packetBytes(2)}),
                    {packetBytes(1), packetBytes(2)},
                    {2, 0, 5}},
        ReceiveCase{"AckByteFromAConfusedHost", join({Bytes{0x06}, packetBytes(3)}), {packetBytes(3)}, {1, 0, 1}},
        ReceiveCase{"PartialPacket", prefix(packetBytes(5), 20), {}, {}, 20},
        ReceiveCase{"OnlyGarbage", text("hello\r\n"), {}, {1, 0, 7}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(PacketReceiver, AHostClosingMidPacketCutsItShortAndStartsAfresh) {
    PacketReceiver receiver;
    const Bytes packet = packetBytes(9);
    EXPECT_TRUE(receiver.feed(std::span(packet.data(), 30)).empty());
    EXPECT_TRUE(receiver.hostClosed());
    EXPECT_EQ(receiver.faults(), (FaultCounts{0, 1, 0}));
    EXPECT_FALSE(receiver.hostClosed());  // nothing pending: no second fault
    // Had the 30 old bytes stayed pending, the first 26 new ones would have filled up a 56-byte
    // packet with the wrong contents.
    const auto completed = receiver.feed(packet);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(Bytes(completed[0].begin(), completed[0].end()), packet);
    EXPECT_EQ(receiver.faults(), (FaultCounts{0, 1, 0}));
}

}  // namespace
}  // namespace display_sim
