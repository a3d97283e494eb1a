// The programme for the day as a pure schedule: the file's reader and its
// faults, the opening hours by local calendar date (across midnight and both
// changes of summer time, under POSIX TZ strings), and the steps by passes and
// by time on an injected clock, with a restart in the middle, a clock set
// back and missing pictures.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "display_ctl/store/local_time_posix.h"
#include "display_ctl/store/programme.h"
#include "tests/display_ctl/local_zone.h"

namespace display_ctl {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Checks the programme's rules without files or a real clock. Text goes through readProgramme,
// which gives a programme and its faults; hoursAt answers for one instant whether it is open and
// until when; ProgrammeRun combines both with the steps and returns, at each tick, only what has
// to change. Clocks, pass numbers and existing pictures are passed in, so a test can jump, stall
// or turn back any of them. Local times go through the calendar of the zone in force, so a test
// that uses them sets up its LocalZone first.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

std::int64_t localSeconds(std::chrono::year_month_day date, int hour, int minute) {
    // The time of day is passed as seconds, 11:00 being 39600, and the calendar settles what a
    // time means that the clock skips or shows twice.
    return systemLocalCalendar().fromLocal(sys_days{date}, hour * 3600 + minute * 60);
}

constexpr std::chrono::year_month_day day(int y, unsigned m, unsigned d) {
    return std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
}

// ---------------------------------------------------------------- the file

TEST(ProgrammeFile, ReadsTheDocumentedExample) {
    const ProgrammeReading reading = readProgramme(
        "hours mon-fri 10:00-18:00      # opening hours\n"
        "hours sat 20:00-02:00\n"
        "\n"
        "mode 0\n"
        "show logo 3 passes\n"
        "show hello 90 s\n"
        "   # only a comment\n"
        "show intro 1 pass\n"
        "show night 2 min\n"
        "show long 1 h\n"
        "hours sat,sun 00:00-24:00\n"
        "hours fri-mon 22:00-00:00\n");
    ASSERT_TRUE(reading.sound()) << reading.faults.front().line << ": " << reading.faults.front().reason;
    const Programme& p = reading.programme;
    ASSERT_EQ(p.hours.size(), 4U);
    // The days are a bit mask with Monday as the lowest bit, the times are minutes since midnight
    // (10:00 is 600, 18:00 is 1080), and the last value is the line in the file.
    EXPECT_EQ(p.hours[0], (OpeningHours{0b0011111, 600, 1080, 1}));
    // A closing below the opening, 120 against 1200, means the span runs past midnight into the
    // next day.
    EXPECT_EQ(p.hours[1], (OpeningHours{0b0100000, 1200, 120, 2}));
    EXPECT_EQ(p.hours[2], (OpeningHours{0b1100000, 0, kMinutesInDay, 11}));
    // A range of days may wrap round the week: fri-mon sets the three highest bits and Monday's. A
    // closing at 00:00 is stored as the end of the same day, 1440, and not as 0.
    EXPECT_EQ(p.hours[3], (OpeningHours{0b1110001, 1320, kMinutesInDay, 12}));
    EXPECT_EQ(p.mode, 0);
    ASSERT_EQ(p.steps.size(), 5U);
    EXPECT_EQ(p.steps[0], (ProgrammeStep{"logo", ProgrammeStep::Unit::passes, 3, 5}));
    EXPECT_EQ(p.steps[1], (ProgrammeStep{"hello", ProgrammeStep::Unit::seconds, 90, 6}));
    EXPECT_EQ(p.steps[2], (ProgrammeStep{"intro", ProgrammeStep::Unit::passes, 1, 8}));
    // Minutes and hours are turned into seconds on reading, so 2 min is 120 and 1 h is 3600.
    EXPECT_EQ(p.steps[3].amount, 120U);
    EXPECT_EQ(p.steps[4].amount, 3600U);
    // Written back, it reads the same.
    const ProgrammeReading again = readProgramme(programmeText(p));
    ASSERT_TRUE(again.sound());
    // Compared as text, because hours and steps carry the line they were read from, and comments
    // or blank lines can shift those numbers.
    EXPECT_EQ(programmeText(again.programme), programmeText(p));
    // Days are written from Monday on, so the wrapped range comes out in two parts, and its end
    // reads 24:00.
    EXPECT_EQ(hoursText(p.hours[3]), "mon,fri-sun 22:00-24:00");
}

TEST(ProgrammeFile, EmptyIsAlwaysOpenWithNoSteps) {
    const ProgrammeReading reading = readProgramme("# nothing yet\n\n");
    ASSERT_TRUE(reading.sound());
    EXPECT_TRUE(reading.programme.hours.empty());
    EXPECT_TRUE(reading.programme.steps.empty());
    EXPECT_TRUE(hoursAt({}, 0, systemLocalCalendar()).open);
}

struct FaultCase {
    std::string name;
    std::string line;
    std::string reason;  // a part of it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.line; }

class ProgrammeFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(ProgrammeFaults, OneFaultNamingTheLine) {
    const FaultCase& c = GetParam();
    // The bad line stands third, between sound lines and a comment, so the check covers the line
    // number and also that one mistake yields just one fault.
    const ProgrammeReading reading = readProgramme("show logo 1 pass\nmode 1\n" + c.line + "\n# the end\n");
    ASSERT_EQ(reading.faults.size(), 1U);
    EXPECT_EQ(reading.faults[0].line, 3);
    EXPECT_NE(reading.faults[0].reason.find(c.reason), std::string::npos) << reading.faults[0].reason;
}

// The first field becomes part of the test's name, where GoogleTest accepts only letters, digits
// and underscores. "mode 0" is wrong here only because the test puts "mode 1" before it. A week is
// 168 hours, so 169 is the first whole hour over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgrammeFaults,
    testing::Values(FaultCase{"UnknownStatement", "play logo", "'play' is no statement"},
                    FaultCase{"UnknownDay", "hours mon-fry 10:00-18:00", "'mon-fry' is no day"},
                    FaultCase{"BadTime", "hours mon 10:00-25:00", "no span of local time"},
                    FaultCase{"MinutesOver59", "hours mon 10:60-11:00", "no span of local time"},
                    FaultCase{"NoDash", "hours mon 10:00", "no span of local time"},
                    FaultCase{"EmptySpan", "hours mon 10:00-10:00", "opens and closes at the same time"},
                    FaultCase{"OpensAt24", "hours mon 24:00-02:00", "cannot open at 24:00"},
                    FaultCase{"HoursWithoutDays", "hours 10:00-18:00", "hours takes days and a span"},
                    FaultCase{"ModeTwice", "mode 0", "mode is given twice"},
                    FaultCase{"ZeroPasses", "show logo 0 passes", "no count above 0"},
                    FaultCase{"NegativeCount", "show logo -3 passes", "no count above 0"},
                    FaultCase{"UnknownUnit", "show logo 3 days", "'days' is no length"},
                    FaultCase{"NoLength", "show logo", "show takes a picture and a length"},
                    FaultCase{"BadName", "show ../etc 1 pass", "no picture name"},
                    FaultCase{"OverAWeek", "show logo 169 h", "at most a week"},
                    FaultCase{"TrailingWords", "show logo 1 pass now", "show takes"}),
    [](const auto& row) { return row.param.name; });

// Mode 2 is what the schedule itself writes while closed; the file chooses only the mode for the
// open hours.
TEST(ProgrammeFile, ModeOtherThanZeroOrOneIsAFault) {
    const ProgrammeReading reading = readProgramme("mode 2\n");
    ASSERT_EQ(reading.faults.size(), 1U);
    EXPECT_EQ(reading.faults[0].line, 1);
}

// ---------------------------------------------------------------- the hours

struct HoursCase {
    std::string name;
    std::string hours;
    // Date, hour and minute stay apart until the test runs, because turning them into an instant
    // needs the zone the test sets up, and the table is built before that.
    std::chrono::year_month_day date;
    int hour, minute;
    bool open;
    std::string opening;   // the stretch that holds the instant
    std::string nextChange;  // local, to the minute; empty: none
};

void PrintTo(const HoursCase& c, std::ostream* out) { *out << c.name; }

class OpeningHoursAt : public testing::TestWithParam<HoursCase> {};

// 2026-12-19 is a Saturday.
TEST_P(OpeningHoursAt, OpenOrClosedAndTheNextChange) {
    const LocalZone zone(kCentralEurope);
    const HoursCase& c = GetParam();
    const ProgrammeReading reading = readProgramme(c.hours);
    ASSERT_TRUE(reading.sound());
    const LocalCalendar calendar = systemLocalCalendar();
    const HoursAt at = hoursAt(reading.programme.hours, localSeconds(c.date, c.hour, c.minute), calendar);
    EXPECT_EQ(at.open, c.open);
    EXPECT_EQ(at.opening, c.opening);
    const auto change = at.nextChange();
    // No next change is shown as an empty text, so that rows open for good can be compared like
    // the others.
    EXPECT_EQ(change ? localMinuteText(calendar, *change) : "", c.nextChange);
}

// The opening minute belongs to the span and the closing minute does not: at 18:00 sharp it is
// closed. A span past midnight belongs to the day it opened, so 01:59 on Sunday is still
// Saturday's. Spans that touch or overlap merge: 10-12, 12-14 and 13-15 give one stretch from
// 10:00 to 15:00, and three full days give one from Friday 00:00 to Monday 00:00. With no edge at
// all the opening is "always" and no change follows.
INSTANTIATE_TEST_SUITE_P(
    Table, OpeningHoursAt,
    testing::Values(
        HoursCase{"BeforeOpening", "hours mon-fri 10:00-18:00\n", day(2026, 12, 18), 9, 59, false, "",
                  "2026-12-18T10:00"},
        HoursCase{"AtOpening", "hours mon-fri 10:00-18:00\n", day(2026, 12, 18), 10, 0, true, "2026-12-18T10:00",
                  "2026-12-18T18:00"},
        HoursCase{"FridayEveningWaitsForMonday", "hours mon-fri 10:00-18:00\n", day(2026, 12, 18), 18, 0, false, "",
                  "2026-12-21T10:00"},
        HoursCase{"PastMidnightBelongsToSaturday", "hours sat 20:00-02:00\n", day(2026, 12, 20), 1, 59, true,
                  "2026-12-19T20:00", "2026-12-20T02:00"},
        HoursCase{"SundayEveningIsNotSaturday", "hours sat 20:00-02:00\n", day(2026, 12, 20), 20, 30, false, "",
                  "2026-12-26T20:00"},
        HoursCase{"LinesAddUp", "hours sat 10:00-12:00\nhours sat 12:00-14:00\nhours sat 13:00-15:00\n",
                  day(2026, 12, 19), 12, 30, true, "2026-12-19T10:00", "2026-12-19T15:00"},
        HoursCase{"AllWeekIsOneStretch", "hours mon-sun 00:00-24:00\n", day(2026, 12, 19), 12, 0, true,
                  "always", ""},
        HoursCase{"AWeekEndIsOneStretch", "hours fri-sun 00:00-24:00\n", day(2026, 12, 20), 12, 0, true,
                  "2026-12-18T00:00", "2026-12-21T00:00"},
        HoursCase{"NoHoursIsAlwaysOpen", "show a 1 pass\n", day(2026, 12, 19), 3, 0, true, "always", ""}),
    [](const auto& row) { return row.param.name; });

// Every opening and closing of a day walked minute by minute through the
// schedule, as the mode it writes.
struct ModeWrite {
    std::string at;  // local, to the minute
    int mode;
    friend bool operator==(const ModeWrite&, const ModeWrite&) = default;
};
void PrintTo(const ModeWrite& write, std::ostream* out) { *out << write.at << " mode " << write.mode; }

// Walks real time in steps of 60 seconds, both ends included, so a local hour that comes twice is
// walked twice and a skipped one never appears. The start must lie on a whole minute for the
// changes to be met exactly. The first tick writes the mode in force, so the result begins with
// the state at the start and not with a change.
std::vector<ModeWrite> modeWritesBetween(const std::string& text, std::int64_t from, std::int64_t to) {
    const ProgrammeReading reading = readProgramme(text);
    EXPECT_TRUE(reading.sound());
    const LocalCalendar calendar = systemLocalCalendar();
    ProgrammeRun run(reading.programme, std::nullopt, calendar);
    std::vector<ModeWrite> writes;
    for (std::int64_t t = from; t <= to; t += 60) {
        // There is no player pass, no pause and no missing picture here, so only the hours can
        // cause an action.
        const ProgrammeActions actions = run.tick({t, (t - from) * 1000, std::nullopt, false}, [](auto&) { return true; });
        if (actions.mode) writes.push_back({localMinuteText(calendar, t), *actions.mode});
    }
    return writes;
}

TEST(OpeningHoursAcrossSummerTime, SpringForwardNeitherSkipsNorRepeats) {
    // In a POSIX zone string the minus in CET-1 means one hour ahead of UTC. M3.5.0 is the last
    // Sunday in March, at 02:00 as no time is given, and M10.5.0/3 the last Sunday in October at
    // 03:00.
    const LocalZone zone(kCentralEurope);
    // 2026-03-29, a Sunday: 02:00 CET becomes 03:00 CEST.
    const std::int64_t from = localSeconds(day(2026, 3, 28), 12, 0);
    const std::int64_t to = localSeconds(day(2026, 3, 30), 12, 0);
    // An opening in the hour the clock skips happens once, just after it.
    EXPECT_EQ(modeWritesBetween("hours sun 02:30-04:00\n", from, to),
              (std::vector<ModeWrite>{{"2026-03-28T12:00", 2}, {"2026-03-29T03:30", 0}, {"2026-03-29T04:00", 2}}));
    // A night across the change: one opening, one closing, an hour shorter.
    const auto night = modeWritesBetween("hours sat 22:00-06:00\n", from, to);
    EXPECT_EQ(night,
              (std::vector<ModeWrite>{{"2026-03-28T12:00", 2}, {"2026-03-28T22:00", 0}, {"2026-03-29T06:00", 2}}));
    // 22:00 is at UTC+1 and 06:00 at UTC+2, so the night runs from 21:00 to 04:00 UTC: seven
    // hours, although the clock faces are eight apart.
    EXPECT_EQ(localSeconds(day(2026, 3, 29), 6, 0) - localSeconds(day(2026, 3, 28), 22, 0), 7 * 3600);
}

TEST(OpeningHoursAcrossSummerTime, FallBackNeitherSkipsNorRepeats) {
    const LocalZone zone(kCentralEurope);
    // 2026-10-25, a Sunday: 03:00 CEST becomes 02:00 CET; 02:00-03:00 comes twice.
    const std::int64_t from = localSeconds(day(2026, 10, 24), 12, 0);
    const std::int64_t to = localSeconds(day(2026, 10, 26), 12, 0);
    const auto twice = modeWritesBetween("hours sun 02:15-02:45\n", from, to);
    // Three writes are the closed state at the start, one opening and one closing; reacting to
    // both passages of 02:15 would give five.
    ASSERT_EQ(twice.size(), 3U);
    EXPECT_EQ(twice[1], (ModeWrite{"2026-10-25T02:15", 0}));
    EXPECT_EQ(twice[2], (ModeWrite{"2026-10-25T02:45", 2}));
    EXPECT_EQ(modeWritesBetween("hours sat 22:00-06:00\n", from, to),
              (std::vector<ModeWrite>{{"2026-10-24T12:00", 2}, {"2026-10-24T22:00", 0}, {"2026-10-25T06:00", 2}}));
    // Here 22:00 is 20:00 UTC and 06:00 is 05:00 UTC, which makes nine hours; the offsets in the
    // two texts below show the change.
    EXPECT_EQ(localSeconds(day(2026, 10, 25), 6, 0) - localSeconds(day(2026, 10, 24), 22, 0), 9 * 3600);
    EXPECT_EQ(localIsoText(systemLocalCalendar(), localSeconds(day(2026, 10, 25), 6, 0)), "2026-10-25T06:00:00+01:00");
    EXPECT_EQ(localIsoText(systemLocalCalendar(), localSeconds(day(2026, 10, 24), 22, 0)), "2026-10-24T22:00:00+02:00");
}

// ---------------------------------------------------------------- the steps

// The schedule driven by hand: the clocks, the player's pass, the pictures
// that exist.
class Schedule {
public:
    // The text must be a sound programme, since its faults are not looked at here. A saved
    // position stands for a runner started again; without one the steps begin at the top.
    explicit Schedule(const std::string& text, std::optional<ProgrammePosition> saved = std::nullopt,
                      std::int64_t wall = 1'800'000'000)
        : run_(readProgramme(text).programme, std::move(saved), systemLocalCalendar()), wall_(wall) {}

    // Looks at the present state without moving anything, so two calls in a row are two looks at
    // the same moment. A picture exists unless its name is in missing_.
    ProgrammeActions tick() {
        return run_.tick({wall_, steadyMs_, pass_, paused_},
                         [this](const std::string& name) { return !missing_.contains(name); });
    }
    // The picture played at this tick (its step's name), if any.
    std::optional<std::string> played() {
        const ProgrammeActions actions = tick();
        if (!actions.play) return std::nullopt;
        // The action holds an index into the steps, not a name. It is empty whenever nothing has
        // to be switched, even though a picture is still playing.
        return run_.programme().steps[*actions.play].picture;
    }
    // A pass begins, then the schedule looks.
    std::optional<std::string> passBegins() {
        // Without a player the next pass is number 1, as for a player that has just started.
        pass_ = pass_.value_or(0) + 1;
        return played();
    }
    std::optional<std::string> after(std::chrono::milliseconds spent) {
        // The steady clock takes every millisecond but the wall clock whole seconds only: 29'999
        // ms move it by 29 s, and 500 ms not at all.
        steadyMs_ += spent.count();
        wall_ += spent.count() / 1000;
        return played();
    }

    ProgrammeRun run_;
    std::int64_t wall_;
    std::int64_t steadyMs_ = 5'000'000;
    // Empty means that there is no player to read a pass from.
    std::optional<std::uint64_t> pass_ = 41;
    bool paused_ = false;
    std::set<std::string> missing_;
};

TEST(ProgrammeSteps, ByPassesEachStepItsPassesThenFromTheTop) {
    const LocalZone zone("UTC0");
    Schedule s("show a 2 passes\nshow b 1 pass\n");
    // The pass playing (41) is the old picture's; 42 and 43 are a's.
    EXPECT_EQ(s.played(), "a");
    EXPECT_EQ(s.passBegins(), std::nullopt);
    EXPECT_EQ(s.run_.now().passesLeft, 1U);
    // The last pass of a has begun: b now, for the pass after it.
    EXPECT_EQ(s.passBegins(), "b");
    // Pass 44 is b's only one, so a is set up again as soon as it begins. A second look during the
    // same pass counts nothing; 45 and 46 are then a's.
    EXPECT_EQ(s.passBegins(), "a");
    EXPECT_EQ(s.played(), std::nullopt);
    EXPECT_EQ(s.passBegins(), std::nullopt);
    EXPECT_EQ(s.passBegins(), "b");
}

TEST(ProgrammeSteps, PassesSeenLateStillCount) {
    const LocalZone zone("UTC0");
    Schedule s("show a 3 passes\nshow b 1 pass\n");
    EXPECT_EQ(s.played(), "a");
    // The number jumps from 41 to 43 and the difference is counted, so only the third pass is left
    // for a.
    s.pass_ = *s.pass_ + 2;  // two passes began between two looks
    EXPECT_EQ(s.played(), std::nullopt);
    EXPECT_EQ(s.passBegins(), "b");
    // A player started again counts from its first pass.
    s.pass_.reset();
    EXPECT_EQ(s.played(), std::nullopt);
    // The number has fallen from 44 to 1. It is taken as a new count and not as a difference, so
    // this first pass is b's and a follows.
    s.pass_ = 1;
    EXPECT_EQ(s.played(), "a");
}

TEST(ProgrammeSteps, ByTimeSwitchesWhenTheTimeIsUp) {
    const LocalZone zone("UTC0");
    Schedule s("show a 90 s\nshow b 1 pass\n");
    EXPECT_EQ(s.played(), "a");
    EXPECT_EQ(s.after(60s), std::nullopt);
    EXPECT_EQ(s.run_.now().msLeft, 30'000);
    EXPECT_EQ(s.passBegins(), std::nullopt);  // passes do not end a step by time
    // 60'000 + 29'999 ms is one millisecond short of 90 s; the next look reaches it exactly.
    EXPECT_EQ(s.after(29'999ms), std::nullopt);
    EXPECT_EQ(s.after(1ms), "b");
}

TEST(ProgrammeSteps, PausedCountsNothing) {
    const LocalZone zone("UTC0");
    Schedule s("show a 10 s\nshow b 1 pass\n");
    EXPECT_EQ(s.played(), "a");
    s.paused_ = true;
    EXPECT_EQ(s.after(60s), std::nullopt);
    EXPECT_EQ(s.passBegins(), std::nullopt);
    EXPECT_TRUE(s.run_.now().paused);
    s.paused_ = false;
    // The minute spent paused is left out: 9 s and 1 s after it make up the whole ten.
    EXPECT_EQ(s.after(9s), std::nullopt);
    EXPECT_EQ(s.after(1s), "b");
}

TEST(ProgrammeSteps, ARestartGoesOnWhereItWas) {
    const LocalZone zone("UTC0");
    std::optional<ProgrammePosition> saved;
    {
        Schedule s("show a 3 passes\nshow b 30 s\n");
        EXPECT_EQ(s.played(), "a");
        EXPECT_EQ(s.passBegins(), std::nullopt);
        // The position goes through its text form, as it would between two runners, and is all
        // that outlives the first schedule.
        saved = parsePosition(formatPosition(s.run_.position()));
    }
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->passes, 1U);
    EXPECT_EQ(saved->opening, "always");
    // A new runner with a new player: a is played again, two passes to go.
    Schedule s("show a 3 passes\nshow b 30 s\n", saved);
    // The new player's number has nothing to do with the old one. Passes 8 and 9 bring the saved
    // single pass up to three.
    s.pass_ = 7;
    EXPECT_EQ(s.played(), "a");
    EXPECT_EQ(s.passBegins(), std::nullopt);
    EXPECT_EQ(s.passBegins(), "b");
    EXPECT_EQ(s.after(20s), std::nullopt);
    // And in the middle of a step by time: the time spent stays spent.
    Schedule t("show a 3 passes\nshow b 30 s\n", parsePosition(formatPosition(s.run_.position())));
    EXPECT_EQ(t.played(), "b");
    // The new schedule's steady clock starts afresh, so the position has to hold the time spent,
    // 20 s, and not a clock reading; 9 s and 1 s complete b's 30.
    EXPECT_EQ(t.after(9s), std::nullopt);
    EXPECT_EQ(t.after(1s), "a");
}

TEST(ProgrammeSteps, AnotherDaysPositionStartsFromTheTop) {
    const LocalZone zone("UTC0");
    const ProgrammePosition yesterday{"2026-12-17T10:00", 1, 0, 0};
    Schedule s("hours mon-sun 10:00-18:00\nshow a 1 pass\nshow b 1 pass\n", yesterday,
               localSeconds(day(2026, 12, 18), 11, 0));
    // A saved position counts only for the opening it was made in. The 17th's differs from the
    // 18th's, so the saved step is dropped.
    EXPECT_EQ(s.played(), "a");
    EXPECT_EQ(s.run_.position().opening, "2026-12-18T10:00");
}

TEST(ProgrammeSteps, AClockSetBackRepeatsNoStep) {
    const LocalZone zone("UTC0");
    Schedule s("hours mon-sun 10:00-18:00\nshow a 60 s\nshow b 60 s\nshow c 60 s\n", std::nullopt,
               localSeconds(day(2026, 12, 18), 17, 58));
    EXPECT_EQ(s.tick().mode, 0);
    EXPECT_EQ(s.run_.now().step, 0U);
    EXPECT_EQ(s.after(60s), "b");
    // Past closing, then set back an hour: open again, the same opening, b goes on.
    s.wall_ = localSeconds(day(2026, 12, 18), 18, 1);
    const ProgrammeActions closing = s.tick();
    EXPECT_EQ(closing.mode, kClosedMode);
    // Only the wall clock is moved, so no step time passes during the jumps. The opening found is
    // again that of 10:00 on the 18th, which is what keeps b's place.
    s.wall_ = localSeconds(day(2026, 12, 18), 17, 1);
    const ProgrammeActions back = s.tick();
    EXPECT_EQ(back.mode, 0);
    EXPECT_FALSE(back.play);
    EXPECT_EQ(s.run_.now().step, 1U);
    EXPECT_EQ(s.after(59s), std::nullopt);  // only open time counts
    EXPECT_EQ(s.after(1s), "c");
    // The next day's opening starts from the top.
    s.wall_ = localSeconds(day(2026, 12, 19), 10, 0);
    const ProgrammeActions nextDay = s.tick();
    // The last mode written was 0 and it is open again, so there is nothing to write; the
    // different opening alone sends the steps back to the top.
    EXPECT_EQ(nextDay.mode, std::nullopt);  // closed and opened between two looks
    ASSERT_TRUE(nextDay.play);
    EXPECT_EQ(*nextDay.play, 0U);
}

TEST(ProgrammeSteps, ClosedPlaysNothingAndCountsNothing) {
    const LocalZone zone("UTC0");
    Schedule s("hours mon-sun 10:00-18:00\nshow a 10 s\nshow b 10 s\n", std::nullopt,
               localSeconds(day(2026, 12, 18), 9, 0));
    const ProgrammeActions first = s.tick();
    EXPECT_EQ(first.mode, kClosedMode);
    EXPECT_FALSE(first.play);
    // The hour before the opening does not use up a's ten seconds: the step begins with the tick
    // that finds it open.
    EXPECT_EQ(s.after(3600s), "a");  // 10:00
    EXPECT_EQ(s.run_.now().hours.open, true);
    // Each mode once, at its change.
    EXPECT_EQ(s.tick().mode, std::nullopt);
}

TEST(ProgrammeSteps, AMissingPictureIsSkippedWithOneLinePerEpisode) {
    const LocalZone zone("UTC0");
    Schedule s("show a 1 pass\nshow b 1 pass\nshow c 1 pass\n");
    s.missing_ = {"b"};
    EXPECT_EQ(s.played(), "a");
    // Does what passBegins does but keeps the whole result, because the list of missing pictures
    // is needed as well.
    ProgrammeActions skipped = (s.pass_ = *s.pass_ + 1, s.tick());
    ASSERT_TRUE(skipped.play);
    EXPECT_EQ(*skipped.play, 2U);
    EXPECT_EQ(skipped.missing, std::vector<std::string>{"b"});
    EXPECT_EQ(s.passBegins(), "a");
    skipped = (s.pass_ = *s.pass_ + 1, s.tick());
    EXPECT_TRUE(skipped.missing.empty());  // the same episode
    // Back in the library: it plays, and a later loss is a new episode.
    s.missing_.clear();
    EXPECT_EQ(s.passBegins(), "a");
    EXPECT_EQ(s.passBegins(), "b");
    s.missing_ = {"a", "b", "c"};
    s.pass_ = *s.pass_ + 1;
    const ProgrammeActions none = s.tick();
    EXPECT_FALSE(none.play);
    // The search starts after b, the step just ended, and tries each step once before it gives up.
    // b is named again because it has played since its first loss.
    EXPECT_EQ(none.missing, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_TRUE(s.run_.now().waitingForPicture);
    // Tried again a second later, and plays the first that is back.
    s.missing_ = {"a", "b"};
    // The retry runs on the steady clock: half a second is too soon, and the second half completes
    // the wait.
    EXPECT_EQ(s.after(500ms), std::nullopt);
    EXPECT_EQ(s.after(500ms), "c");
}

TEST(ProgrammeSteps, ANewProgrammeKeepsTheSameStepsGoing) {
    const LocalZone zone("UTC0");
    Schedule s("show a 3 passes\nshow b 1 pass\n");
    EXPECT_EQ(s.played(), "a");
    EXPECT_EQ(s.passBegins(), std::nullopt);
    // Only the hours changed: a goes on, and the mode is written again.
    s.run_.replaceProgramme(readProgramme("hours mon-sun 00:00-24:00\nshow a 3 passes\nshow b 1 pass\n").programme);
    // The steps now stand one line lower in the file and still count as the same, so their line
    // numbers do not matter. The opening stays "always" under both sets of hours, which keeps the
    // position too.
    const ProgrammeActions same = s.tick();
    EXPECT_EQ(same.mode, 0);
    EXPECT_FALSE(same.play);
    EXPECT_EQ(s.run_.position().passes, 1U);
    // Other steps: from the top.
    s.run_.replaceProgramme(readProgramme("hours mon-sun 00:00-24:00\nshow c 1 pass\nshow a 3 passes\n").programme);
    const ProgrammeActions other = s.tick();
    // The hours are the same as in the programme before, so only the picture changes and the mode
    // is not written again.
    EXPECT_FALSE(other.mode);
    ASSERT_TRUE(other.play);
    EXPECT_EQ(*other.play, 0U);
}

TEST(ProgrammePosition, OnlyAWholePositionReads) {
    // The numbers all differ, so fields swapped in writing or reading would show.
    const ProgrammePosition position{"2026-12-18T10:00", 2, 5, 1234};
    EXPECT_EQ(parsePosition(formatPosition(position)), position);
    const std::string text = formatPosition(position);
    // Losing just the last character is enough for a refusal; otherwise a text cut short could
    // pass for a whole position.
    EXPECT_FALSE(parsePosition(text.substr(0, text.size() - 1)));
    EXPECT_FALSE(parsePosition("something else\nstep=1\n"));
    // The right first line does not help when a value is no number: nothing is returned, not a
    // position with that field left at zero.
    EXPECT_FALSE(parsePosition("tessaline-programme-position 1\nstep=x\n"));
}

}  // namespace
}  // namespace display_ctl
