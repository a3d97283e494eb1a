// The programs' status entries: the text round trip, the bound, and when a
// program counts as running.
#include <gtest/gtest.h>

#include "platform/status_entry.h"
#include "state/program_status.h"

namespace state {
namespace {

// Nearly every field gets its own distinctive value, so a field that is dropped or swapped with
// another in the text makes the round trip comparison fail. The table lines stay empty here;
// bridgeStatus covers those.
ProgramStatus playerStatus() {
    ProgramStatus s;
    s.kind = ProgramKind::player;
    s.state = ProgramState::sending;
    s.pid = 4242;
    s.processStart = 987654;
    s.startedAtMs = 1700000000000;
    s.renewedAtMs = 1700000005000;
    s.rowsSent = 1234;
    // A fraction that binary floating point holds exactly, so comparing for equality after the
    // trip through text does not hinge on rounding.
    s.rowsPerSecond = 95.5;
    s.lastAckMs = 1700000004990;
    s.picture = "/srv/pictures/tree.bmp";
    s.pass = 3;
    s.row = 7;
    // The nineteen-digit number needs more bits than a double's 53, so passing it through floating
    // point on the way would show up as a difference.
    s.passPicture = {"/srv/pictures/tree.bmp", 2049, 131075, 1086, 1700000000123456789, 285};
    s.patternRow = 12;
    s.patternNumbers = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4095, 0, 7, 3};
    return s;
}

// Builds an entry with the given number of table lines. Each line ends in its own index, so a test
// can tell which lines were kept, and lineSequence starts out equal to the number of lines.
ProgramStatus bridgeStatus(std::size_t lines) {
    ProgramStatus s;
    s.kind = ProgramKind::bridge;
    s.state = ProgramState::waitingForMode;
    s.pid = 77;
    s.renewedAtMs = 1700000005000;
    s.live = true;
    s.inputs = {0, 3};
    s.lastNote = "60 100";
    s.lineSequence = lines;
    for (std::size_t i = 0; i < lines; ++i) s.lines.push_back("   0 | 90 3C 64 | Note On | line " + std::to_string(i));
    return s;
}

TEST(ProgramStatusText, EveryFieldSurvivesTheRoundTrip) {
    // The bridge runs with no table lines and with a full table, the two ends of the range; both
    // must stay within the byte bound and parse back equal.
    for (const ProgramStatus& status : {playerStatus(), bridgeStatus(0), bridgeStatus(kStatusTableLines)}) {
        const std::string text = formatProgramStatus(status);
        EXPECT_LE(text.size(), kStatusEntryBound);
        EXPECT_EQ(parseProgramStatus(text), status) << text;
    }
}

TEST(ProgramStatusText, EveryStateHasItsNameForBothPrograms) {
    struct Case {
        ProgramState state;
        std::string_view player;
        std::string_view bridge;
    };
    // Only the first two states are named differently by the two programs; the other rows repeat
    // one name so that a change to either side is noticed.
    const Case cases[] = {
        {ProgramState::sending, "sending", "live"},
        {ProgramState::waitingForMode, "waiting for mode 0", "waiting for mode 1"},
        {ProgramState::waitingForPort, "waiting for the port", "waiting for the port"},
        {ProgramState::deviceGone, "device gone", "device gone"},
        {ProgramState::lineStuck, "line stuck", "line stuck"},
        {ProgramState::ended, "ended", "ended"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stateName(c.state, ProgramKind::player), c.player);
        EXPECT_EQ(stateName(c.state, ProgramKind::bridge), c.bridge);
        // stateFromName is not told which program wrote the name, so it has to accept both
        // spellings: "sending" and "live" both give ProgramState::sending.
        EXPECT_EQ(stateFromName(c.player), c.state);
        EXPECT_EQ(stateFromName(c.bridge), c.state);
        // The entry itself carries its own program's name of the state.
        ProgramStatus player = playerStatus();
        player.state = c.state;
        // The line ends on both sides make this a match of the whole line, so a longer value that
        // merely begins with the name does not pass.
        EXPECT_NE(formatProgramStatus(player).find("\nstate=" + std::string(c.player) + "\n"), std::string::npos);
        ProgramStatus bridge = bridgeStatus(0);
        bridge.state = c.state;
        EXPECT_NE(formatProgramStatus(bridge).find("\nstate=" + std::string(c.bridge) + "\n"), std::string::npos);
    }
    // An unknown name gives no state at all instead of falling back to a default one.
    EXPECT_EQ(stateFromName("dancing"), std::nullopt);
}

TEST(ProgramStatusText, TheNewestTableLinesThatFitAreKeptAndLineEndsNeverSplitAField) {
    ProgramStatus status = bridgeStatus(kStatusTableLines + 5);
    // Two limits are pressed at once: there are five lines more than the table holds, and 150
    // extra characters on each make even a full table too big for the byte bound.
    for (std::string& line : status.lines) line += std::string(150, 'x');
    // The entry is line based, so a raw line end inside a value would start a bogus field; the
    // text must still parse with this one in it.
    status.picture = "two\nlines";
    const std::string text = formatProgramStatus(status);
    EXPECT_LE(text.size(), kStatusEntryBound);
    const auto parsed = parseProgramStatus(text);
    ASSERT_TRUE(parsed);
    ASSERT_FALSE(parsed->lines.empty());
    // Fewer lines than the table allows proves that the byte bound dropped some, not just the
    // limit on the line count.
    EXPECT_LT(parsed->lines.size(), kStatusTableLines);
    // Lines are given up from the old end: the last line must come back whole, with its index and
    // its 150 extra characters.
    EXPECT_EQ(parsed->lines.back(), status.lines.back());
    // The sequence still counts all the lines, including those left out of the text, so it must
    // not be recomputed from the lines that were kept.
    EXPECT_EQ(parsed->lineSequence, kStatusTableLines + 5);
}

TEST(ProgramStatusText, TextThatIsNoStatusEntryIsRefused) {
    const std::string good = formatProgramStatus(playerStatus());
    // Each text fails at a different point: no header, a wrong header, another version number, a
    // missing or unknown program, a number that is not numeric, and an unknown state. One bad
    // known field refuses the entire entry.
    const std::string cases[] = {
        "",
        "hello\n",
        "tessaline-status 2\nprogram=bitmap_player\n",
        "tessaline-status 1\n",                                   // no program named
        "tessaline-status 1\nprogram=other\n",
        "tessaline-status 1\nprogram=bitmap_player\npid=twelve\n",
        "tessaline-status 1\nprogram=bitmap_player\nstate=dancing\n",
    };
    for (const std::string& text : cases) EXPECT_EQ(parseProgramStatus(text), std::nullopt) << text;
    // Unknown keys are skipped: a newer writer stays readable.
    EXPECT_EQ(parseProgramStatus(good + "colour=blue\n"), playerStatus());
}

// Freshness, the ended state and the process are judged together. An entry counts as fresh up to
// and including 1000 ms after its renewal. A stale entry is then told apart by its process: same
// start time means hung, no process means gone, and another start time means the pid now belongs
// to someone else.
TEST(ProgramLiveness, RunningNeedsAFreshEntryNotEndedAndItsOwnProcess) {
    constexpr std::int64_t kRenewed = 1700000005000;
    struct Case {
        const char* what;
        std::optional<ProgramState> state;  // nullopt: no entry
        std::int64_t nowMs;
        ProcessSeen process;
        Liveness expected;
        // Defaults to the start time that playerStatus uses, so only the row about an entry
        // without a start time has to spell it out, as 0.
        std::uint64_t processStart = 987654;  // the entry's
    };
    const Case cases[] = {
        {"fresh, alive", ProgramState::sending, kRenewed + 200, {false, 987654}, Liveness::running},
        {"no start time shown", ProgramState::deviceGone, kRenewed + 200, {false, std::nullopt}, Liveness::running},
        {"exactly a second old", ProgramState::sending, kRenewed + 1000, {false, 987654}, Liveness::running},
        {"absent", std::nullopt, kRenewed, {}, Liveness::absent},
        {"ended", ProgramState::ended, kRenewed + 10, {false, 987654}, Liveness::ended},
        {"stale, process there (stopped or hung)", ProgramState::sending, kRenewed + 1001, {false, 987654},
         Liveness::hung},
        {"stale, process gone", ProgramState::sending, kRenewed + 5000, {true, std::nullopt}, Liveness::gone},
        {"stale, pid reused", ProgramState::sending, kRenewed + 5000, {false, 111}, Liveness::pidReused},
        {"dead pid", ProgramState::sending, kRenewed + 100, {true, std::nullopt}, Liveness::gone},
        {"reused pid", ProgramState::sending, kRenewed + 100, {false, 111}, Liveness::pidReused},
        // A forged entry naming a live pid (1, say) without its start time.
        {"no start time in the entry", ProgramState::sending, kRenewed + 100, {false, 111}, Liveness::pidReused, 0},
    };
    for (const Case& c : cases) {
        // Stays empty for the row without a state, which is how a missing entry is presented to
        // judgeLiveness.
        std::optional<ProgramStatus> status;
        if (c.state) {
            status = playerStatus();
            status->state = *c.state;
            status->renewedAtMs = kRenewed;
            status->processStart = c.processStart;
        }
        EXPECT_EQ(judgeLiveness(status, c.nowMs, c.process), c.expected) << c.what;
    }
}

// Counting begins after the last ')', where the state letter S is field 3. Field 22 is therefore
// the twentieth token from there, here 987654; counting blanks from the start of the line would be
// thrown off by the name.
TEST(ProcessStartTime, IsTheTwentySecondFieldCountedAfterTheName) {
    // A name with blanks and parentheses must not shift the fields.
    const std::string stat =
        "4242 (we ird) (name) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 200 0\n";
    EXPECT_EQ(platform::startTimeFromStat(stat), 987654U);
    // A line that ends before field 22, or has no ')' to count from, gives no value rather than
    // zero.
    EXPECT_EQ(platform::startTimeFromStat("4242 (short) S 1 2 3"), std::nullopt);
    EXPECT_EQ(platform::startTimeFromStat("no parenthesis"), std::nullopt);
}

}  // namespace
}  // namespace state
