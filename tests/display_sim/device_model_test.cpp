// The device's rules on a simulated clock: a script of timed host events in,
// the timed writes the device makes out. No pseudo-terminal, no sleeping.
#include "display_sim/device_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/display_sim/packet_bytes.h"
#include "display_sim/line_pace.h"

namespace display_sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using Bytes = std::vector<std::uint8_t>;
using Time = DeviceModel::Time;
using sim_test::packetBytes;

// What the host (or the operator) does at a moment of the script.
enum class Does {
    open,        // opens the port and makes the line raw at once
    openCooked,  // opens the port and leaves echo on
    makeRaw,
    send,  // writes `bytes`
    close,
    unplug,
    replug,
    switchMode,  // the operator sets `mode`
};

// `at` counts from the start of the script, and steps must be listed in time order because play()
// sets its clock to each one in turn. `bytes` matters only for send and `mode` only for
// switchMode.
struct Step {
    microseconds at;
    Does does;
    Bytes bytes{};
    AckMode mode = AckMode::handshake;
};

// The defaulted equality lets a whole vector of writes be compared at once, so moment, content and
// order all count.
struct Write {
    microseconds at;
    Bytes bytes;
    friend bool operator==(const Write&, const Write&) = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The cast to int
// prints bytes as numbers, since a uint8_t would come out as a character.
void PrintTo(const Write& write, std::ostream* out) {
    *out << write.at.count() << "us:";
    for (const auto byte : write.bytes) *out << ' ' << static_cast<int>(byte);
}

const Bytes kAckByte{common::kAck};

// Runs the script on a simulated clock until `end`, stepping from one due
// moment of the device to the next; returns every write with its moment.
struct Played {
    // Moments here are relative to the start of the script, whereas the packets keep absolute
    // clock values.
    std::vector<Write> writes;
    std::vector<std::string> faultLines;
    std::vector<ReceivedPacket> packets;
    DeviceCounts counts;
    bool stalled = false;  // a due moment that advance() did not consume
};

// Before each step the device is run through every moment it says is due; then the step is applied
// and the device advanced once more. After the last step it runs on to `end`, which lets a case
// show that nothing further is written.
Played play(const DeviceConfig& config, const std::vector<Step>& steps, microseconds end) {
    // Starting an hour after the epoch keeps the script's zero distinct from a default-constructed
    // Time.
    const Time origin = Time{} + 1h;
    DeviceModel device(config);
    Played run;
    Time now = origin;
    // Captures `now` by reference, so each write is stamped with the clock as it stands when the
    // device writes. Returning a time reports that the bytes were taken; nullopt would mean that
    // they were not.
    const DeviceModel::Writer write = [&](std::span<const std::uint8_t> bytes) -> std::optional<Time> {
        run.writes.push_back({std::chrono::duration_cast<microseconds>(now - origin), {bytes.begin(), bytes.end()}});
        return now;
    };
    const auto runUntil = [&](Time until) {
        // The bound ends the loop even if the device keeps producing new due moments.
        for (int turns = 0; turns < 10000; ++turns) {
            const auto due = device.nextDue(now);
            // A moment equal to `until` still runs, so an ACK due exactly when a step happens goes
            // out before that step.
            if (!due || *due > until) break;
            // Time cannot run backwards, so a due moment already in the past is one that an
            // earlier advance() left unconsumed.
            if (*due < now) {
                run.stalled = true;
                return;
            }
            now = *due;
            const std::size_t before = run.writes.size();
            device.advance(now, write);
            // Progress means either a write or a changed due moment. Both are checked because a
            // due moment may be consumed without anything being written.
            if (run.writes.size() == before && device.nextDue(now) == due) {
                run.stalled = true;
                return;
            }
        }
        // Brings the clock up to the requested moment and advances there even when nothing is due,
        // so the device must also cope with being called early.
        now = until;
        device.advance(now, write);
    };
    // A running copy, so that switching the mode keeps the delay, interval and noise the case was
    // configured with.
    AckSettings settings = config.settings;
    for (const Step& step : steps) {
        runUntil(origin + step.at);
        switch (step.does) {
            case Does::open:
                // Opening and going raw share one moment, so the ACK need not wait for the settle
                // limit that openCooked runs into.
                device.hostOpened(now);
                device.lineRaw();
                break;
            case Does::openCooked:
                device.hostOpened(now);
                break;
            case Does::makeRaw:
                device.lineRaw();
                break;
            case Does::send: {
                Arrival arrival = device.bytesArrived(step.bytes, now);
                // An empty line means there was no fault to report, so only real ones are
                // collected; close and unplug follow the same rule.
                if (!arrival.faultLine.empty()) run.faultLines.push_back(arrival.faultLine);
                run.packets.insert(run.packets.end(), arrival.packets.begin(), arrival.packets.end());
                break;
            }
            case Does::close:
                if (auto line = device.hostClosed(); !line.empty()) run.faultLines.push_back(line);
                break;
            case Does::unplug:
                if (auto line = device.unplugged(); !line.empty()) run.faultLines.push_back(line);
                break;
            case Does::replug:
                device.pluggedIn();
                break;
            case Does::switchMode:
                settings.mode = step.mode;
                device.changeSettings(settings, now);
                break;
        }
        // Without this the answer to a step would wait for the next turn of the clock. With no
        // delay, a packet sent at 5 ms is therefore answered at 5 ms.
        device.advance(now, write);
    }
    runUntil(origin + end);
    run.counts = device.counts();
    return run;
}

// Noise and ACK are expected in a single write: {0x15, 0xFF} becomes those two bytes followed by
// the ACK, not two separate entries.
Bytes withNoise(Bytes noise) {
    noise.push_back(common::kAck);
    return noise;
}

microseconds ms(long long count) { return std::chrono::milliseconds(count); }

// The cast drops fractions of a microsecond, just as play() does when it stamps a write, so
// expected and recorded moments are comparable.
microseconds lineMicros(std::size_t bytes, std::uint32_t baud) {
    return std::chrono::duration_cast<microseconds>(lineTime(bytes, baud));
}

// `name` becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits and underscores. `expected` is the complete list of writes up to `end`; an extra one
// fails the case too.
struct DeviceCase {
    std::string name;
    DeviceConfig config;
    std::vector<Step> steps;
    microseconds end;
    std::vector<Write> expected;
};

// Shows the case by name in test output in place of a dump of the structure's bytes.
void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }

// Sets only the delay and relies on handshake being the mode of a default DeviceConfig.
DeviceConfig handshake(std::chrono::milliseconds delay = 0ms) {
    DeviceConfig config;
    config.settings.delay = delay;
    return config;
}

// The interval is of interest to the periodic cases; the silent ones leave it at its default.
DeviceConfig withMode(AckMode mode, std::chrono::milliseconds every = 20ms) {
    DeviceConfig config;
    config.settings.mode = mode;
    config.settings.every = every;
    return config;
}

DeviceConfig withNoiseConfig() {
    DeviceConfig config;
    config.settings.noise = {0x15, 0xFF};
    return config;
}

DeviceConfig paced(std::uint32_t baud) {
    DeviceConfig config;
    config.lineBaud = baud;
    return config;
}

// `pieces` gives the sizes of the separate writes, and an empty list sends the record in one. The
// 20 ms gap is why pieces of 3 and 5 bytes after an open at 40 ms are expected at 40 and 60 ms.
DeviceConfig withRecord(std::size_t afterPackets, std::vector<std::size_t> pieces) {
    DeviceConfig config;
    PerformanceReply reply;
    // Four different bytes, so a wrong byte order shows up in the output.
    reply.record.num_loops = 0x01020304;
    reply.record.fifty_micros = 200;
    reply.record.reserved = {0xAB, 0xCD};
    reply.pieces = std::move(pieces);
    reply.pieceGap = 20ms;
    reply.afterPackets = afterPackets;
    config.performance = reply;
    return config;
}

// The record from withRecord() as it travels, low byte first: 0x01020304 becomes 04 03 02 01 and
// 200 becomes 200, 0. The reserved bytes follow unchanged, which makes 8 in all.
const Bytes kRecord{0x04, 0x03, 0x02, 0x01, 200, 0, 0xAB, 0xCD};

// Nothing checks the range, so from + count must not exceed the size. For example, slice(kRecord,
// 3, 5) gives the last five bytes.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

class DeviceCases : public ::testing::TestWithParam<DeviceCase> {};

// Both checks are non-fatal, so a stalled run still shows the writes it made before it stopped.
TEST_P(DeviceCases, WritesWhatTheRulesSayWhenTheySayIt) {
    const DeviceCase& c = GetParam();
    const Played run = play(c.config, c.steps, c.end);
    EXPECT_FALSE(run.stalled) << "a due moment that nothing consumed: the caller would spin";
    EXPECT_EQ(run.writes, c.expected);
}

// Expected moments follow from the steps: with a 30 ms delay, a packet at 40 ms is acknowledged at
// 70 ms. A repeat counts from the latest host activity, so bytes at 600 ms move it to 1600 ms.
// Where repeats are not the subject, `end` may stop short of them, as the 900 ms case does. On the
// paced line, 57 bytes are the 56 of a packet plus the ACK.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeviceCases,
    ::testing::Values(
        DeviceCase{"HandshakeAcksTheOpenAndEachPacket",
                   handshake(),
                   {{0ms, Does::open}, {ms(5), Does::send, packetBytes(1)}, {ms(9), Does::send, packetBytes(2)}},
                   ms(50),
                   {{0ms, kAckByte}, {ms(5), kAckByte}, {ms(9), kAckByte}}},
        DeviceCase{"TheDelayComesBeforeEveryAck",
                   handshake(30ms),
                   {{0ms, Does::open}, {ms(40), Does::send, packetBytes(1)}},
                   ms(200),
                   {{ms(30), kAckByte}, {ms(70), kAckByte}}},
        DeviceCase{"NoAckAfterAPacketOnceTheHostHasLetGo",
                   handshake(30ms),
                   {{0ms, Does::open}, {ms(40), Does::send, packetBytes(1)}, {ms(50), Does::close}},
                   ms(500),
                   {{ms(30), kAckByte}}},
        DeviceCase{"AtMostOneAckOutstandingAcrossCloses",
                   handshake(),
                   {{0ms, Does::open}, {ms(10), Does::close}, {ms(20), Does::open}, {ms(30), Does::close},
                    {ms(40), Does::open}},
                   ms(900),
                   {{0ms, kAckByte}}},
        DeviceCase{"AnUnansweredAckIsRepeatedEverySecond",
                   handshake(),
                   {{0ms, Does::open}},
                   ms(2500),
                   {{0ms, kAckByte}, {ms(1000), kAckByte}, {ms(2000), kAckByte}}},
        DeviceCase{"ARepeatWaitsASecondAfterTheHostsLastByte",
                   handshake(),
                   {{0ms, Does::open}, {ms(600), Does::send, slice(packetBytes(1), 0, 10)}},
                   ms(1700),
                   {{0ms, kAckByte}, {ms(1600), kAckByte}}},
        DeviceCase{"ARepeatWaitsForTheNextOpenAndASecondAfterIt",
                   handshake(),
                   {{0ms, Does::open}, {ms(100), Does::close}, {ms(1500), Does::open}},
                   ms(2600),
                   {{0ms, kAckByte}, {ms(2500), kAckByte}}},
        DeviceCase{"NoRepeatWhenTurnedOff",
                   [] {
                       DeviceConfig config = handshake();
                       // Zero turns repeating off; it does not mean repeating without a pause. The
                       // run lasts 3 s, long enough for the usual one-second repeat to show.
                       config.ackRepeat = 0ms;
                       return config;
                   }(),
                   {{0ms, Does::open}},
                   ms(3000),
                   {{0ms, kAckByte}}},
        DeviceCase{"PeriodicAcksWhileHeldWhateverTheHostSends",
                   withMode(AckMode::periodic, 20ms),
                   {{0ms, Does::open}, {ms(30), Does::send, packetBytes(1)}, {ms(70), Does::close}},
                   ms(300),
                   {{0ms, kAckByte}, {ms(20), kAckByte}, {ms(40), kAckByte}, {ms(60), kAckByte}}},
        DeviceCase{"SilentNeverAcks",
                   withMode(AckMode::silent),
                   {{0ms, Does::open}, {ms(5), Does::send, packetBytes(1)}},
                   ms(3000),
                   {}},
        DeviceCase{"SwitchedFromSilentToHandshakeAcksAtOnce",
                   withMode(AckMode::silent),
                   {{0ms, Does::open}, {ms(50), Does::switchMode, {}, AckMode::handshake}},
                   ms(100),
                   {{ms(50), kAckByte}}},
        DeviceCase{"SwitchedToSilentAfterAnAckOnlyStopsAnswering",
                   handshake(),
                   {{0ms, Does::open}, {ms(10), Does::switchMode, {}, AckMode::silent},
                    {ms(20), Does::send, packetBytes(1)}},
                   ms(3000),
                   {{0ms, kAckByte}}},
        DeviceCase{"NoiseGoesOutJustBeforeEveryAck",
                   withNoiseConfig(),
                   {{0ms, Does::open}, {ms(5), Does::send, packetBytes(1)}},
                   ms(50),
                   {{0ms, withNoise({0x15, 0xFF})}, {ms(5), withNoise({0x15, 0xFF})}}},
        DeviceCase{"ACookedLineGetsItsAckWhenMadeRaw",
                   handshake(),
                   {{0ms, Does::openCooked}, {ms(3), Does::makeRaw}},
                   ms(50),
                   {{ms(3), kAckByte}}},
        DeviceCase{"ALineNeverMadeRawGetsItsAckAfterTheSettleLimit",
                   handshake(),
                   {{0ms, Does::openCooked}},
                   ms(300),
                   {{kSettleLimit, kAckByte}}},
        DeviceCase{"APacedLineCarriesTheAckAndThePacketFirst",
                   paced(9600),
                   {{0ms, Does::open}, {ms(10), Does::send, packetBytes(1)}},
                   ms(200),
                   {{lineMicros(1, 9600), kAckByte}, {ms(10) + lineMicros(57, 9600), kAckByte}}},
        DeviceCase{"APacedLineStillCarryingAPacketDelaysTheNextOpensAck",
                   paced(9600),
                   {{0ms, Does::open}, {ms(10), Does::send, packetBytes(1)}, {ms(11), Does::close},
                    {ms(12), Does::open}},
                   ms(200),
                   {{lineMicros(1, 9600), kAckByte},
                    {ms(10) + lineMicros(56, 9600) + lineMicros(1, 9600), kAckByte}}},
        DeviceCase{"TheRecordAnswersTheOpenAfterTheLastPacketInPieces",
                   withRecord(2, {3, 5}),
                   {{0ms, Does::open}, {ms(10), Does::send, packetBytes(1)}, {ms(20), Does::send, packetBytes(2)},
                    {ms(30), Does::close}, {ms(40), Does::open}, {ms(100), Does::close}, {ms(110), Does::open}},
                   ms(150),
                   {{0ms, kAckByte},
                    {ms(10), kAckByte},
                    {ms(40), slice(kRecord, 0, 3)},
                    {ms(60), slice(kRecord, 3, 5)},
                    {ms(110), kAckByte}}},
        DeviceCase{"TheRecordGoesWholeWithoutPieces",
                   withRecord(1, {}),
                   {{0ms, Does::open}, {ms(10), Does::send, packetBytes(1)}, {ms(20), Does::close},
                    {ms(30), Does::open}},
                   ms(3000),
                   {{0ms, kAckByte}, {ms(30), kRecord}}},
        DeviceCase{"AHolderQuietAfterTheLastPacketGetsTheRecord",
                   withRecord(1, {}),
                   {{0ms, Does::open}, {ms(10), Does::send, packetBytes(1)}},
                   ms(1000),
                   {{0ms, kAckByte}, {ms(10) + kUnseenOpenGrace, kRecord}}},
        DeviceCase{"AReplugStartsTheDeviceAfresh",
                   handshake(),
                   {{0ms, Does::open}, {ms(10), Does::unplug}, {ms(20), Does::replug}, {ms(30), Does::open}},
                   ms(100),
                   {{0ms, kAckByte}, {ms(30), kAckByte}}}),
    [](const ::testing::TestParamInfo<DeviceCase>& param) { return param.param.name; });

// The open and the two packets each earn an ACK, hence three. The second packet carries the time
// of the ACK sent at 7 ms and arrives at 9 ms.
TEST(DeviceModel, NumbersPacketsAndStampsTheAckBeforeThem) {
    const Played run = play(handshake(), {{0ms, Does::open}, {ms(7), Does::send, packetBytes(1)},
                                       {ms(9), Does::send, packetBytes(5, 2, 0)}},
                         ms(20));
    ASSERT_EQ(run.packets.size(), 2U);
    EXPECT_EQ(run.packets[0].number, 1U);
    EXPECT_EQ(Bytes(run.packets[0].bytes.begin(), run.packets[0].bytes.end()), packetBytes(1));
    EXPECT_EQ(run.packets[1].number, 2U);
    EXPECT_EQ(run.packets[1].row.command, 2);
    // The expected 28 is the 5 passed to packetBytes plus the column index 23.
    EXPECT_EQ(run.packets[1].row.onTimes[23], 28);
    // Compared as a difference because the packets hold absolute clock values and the script's
    // origin is local to play().
    EXPECT_EQ(run.packets[1].arrivedAt - run.packets[0].arrivedAt, 2ms);
    EXPECT_EQ(run.packets[1].arrivedAt - run.packets[1].ackSentAt, 2ms);  // the ACK after the first packet
    EXPECT_EQ(run.counts.packets, 2U);
    EXPECT_EQ(run.counts.acks, 3U);
    EXPECT_EQ(run.counts.opens, 1U);
    EXPECT_TRUE(run.counts.held);
}

// Three stray bytes ahead of a whole packet must not cost that packet. Afterwards 20 bytes are cut
// off by a close and 10 by an unplug, and both are reported with the same text.
TEST(DeviceModel, CountsGarbageAndPacketsCutShortOnCloseAndOnUnplug) {
    Bytes garbled{'x', 'y', 'z'};
    const Bytes good = packetBytes(5);
    garbled.insert(garbled.end(), good.begin(), good.end());
    const Played run = play(handshake(),
                         {{0ms, Does::open}, {ms(1), Does::send, garbled}, {ms(2), Does::send, slice(good, 0, 20)},
                          {ms(3), Does::close}, {ms(4), Does::open}, {ms(5), Does::send, slice(good, 0, 10)},
                          {ms(6), Does::unplug}},
                         ms(10));
    EXPECT_EQ(run.packets.size(), 1U);
    // Matches the fault lines below: one run of garbage, two packets cut short, three bytes
    // skipped.
    EXPECT_EQ(run.counts.faults, (FaultCounts{1, 2, 3}));
    EXPECT_FALSE(run.counts.held);
    EXPECT_EQ(run.faultLines, (std::vector<std::string>{"bad magic; 3 stray byte(s) skipped",
                                                        "packet cut short by the host closing the port",
                                                        "packet cut short by the host closing the port"}));
}

TEST(DeviceModel, ALineThatTakesNothingLeavesNoAckOutstanding) {
    DeviceModel device(handshake());
    const Time now = Time{} + 1h;
    device.hostOpened(now);
    device.lineRaw();
    // The writer refuses the bytes by returning nullopt, so the ACK must not be counted as sent.
    // It drives the model directly because the writer in play() accepts everything.
    device.advance(now, [](std::span<const std::uint8_t>) -> std::optional<Time> { return std::nullopt; });
    EXPECT_EQ(device.counts().acks, 0U);
    // Nothing left to repeat: the device waits for the host.
    EXPECT_EQ(device.nextDue(now), std::nullopt);
}

// The ACK from the open is unanswered, and five seconds is well past the one-second repeat. Only
// the closed port holds the repeat back, so the count stays at the single write made while the
// port was open.
TEST(DeviceModel, NothingIsDueWhileNobodyHoldsThePort) {
    DeviceModel device(handshake());
    const Time now = Time{} + 1h;
    std::size_t writes = 0;
    const DeviceModel::Writer write = [&](std::span<const std::uint8_t>) -> std::optional<Time> {
        ++writes;
        return now;
    };
    device.hostOpened(now);
    device.lineRaw();
    device.advance(now, write);
    device.hostClosed();  // the ACK stays outstanding
    EXPECT_EQ(device.nextDue(now + 5s), std::nullopt);
    // Called although nothing is due, to show that advance() itself stays quiet and does not
    // depend on the caller asking nextDue() first.
    device.advance(now + 5s, write);
    EXPECT_EQ(writes, 1U);
}

}  // namespace
}  // namespace display_sim
