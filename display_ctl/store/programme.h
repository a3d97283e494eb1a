// The programme for the day: library pictures in turn and opening hours, as
// the operator writes them in <state>/programme.txt, and the schedule that
// the runner (`display_ctl programme run`) follows.
//
// How this works
// - readProgramme() is the one reader of the text. It takes the bytes and
//   returns the programme and one fault per bad line ("LINE: reason"); no
//   files, no clock.
// - Opening hours are local time by calendar date: each `hours` line opens on
//   its days at its local time and closes at its closing time, the next day
//   when the closing time is not after the opening time. The instants come
//   from a LocalCalendar (local_time_posix.h in the program, the same one in
//   the tests under a TZ of their own), so a daylight-saving change never
//   skips nor repeats an opening: each date has its own opening, whatever its
//   length. Spans that touch or overlap are one stretch of opening.
// - ProgrammeRun is the schedule as a state machine with no clock inside:
//   each tick() takes the moment (the calendar clock, the monotonic clock, the
//   image player's pass, whether the operator paused the programme) and says
//   what to write (the mode, the picture). Durations add up monotonic time
//   only while the display is open and the programme not paused; passes are
//   counted from the image player's pass number (a pass has begun when the
//   player says so). A step ends when its last pass has begun, or when its
//   time is up: the next picture is played at once, so the pass playing then
//   ends whole and the next one is the new picture's.
// - Each stretch of opening starts the steps from the top, once: the
//   position carries the opening it belongs to (its local date and time), so
//   a restart, or a clock set back within the day, goes on where it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace display_ctl {

inline constexpr std::string_view kProgrammeFileName = "programme.txt";
inline constexpr std::string_view kProgrammeStateFileName = "programme.state";
inline constexpr std::string_view kProgrammePauseFileName = "programme.paused";
// The mode written at closing: neither program may send.
inline constexpr int kClosedMode = 2;
// The most bytes of a programme read; what lies beyond is a fault.
inline constexpr std::size_t kProgrammeBound = 64 * 1024;

// Monday is day 0, as the file counts its days.
inline constexpr int kDaysInWeek = 7;
inline constexpr int kMinutesInDay = 24 * 60;

struct OpeningHours {
    unsigned days = 0;  // bit d: day d (0 Monday ... 6 Sunday)
    int opens = 0;      // minutes after local midnight
    int closes = 0;     // minutes after local midnight; not after `opens`: the next day
    int line = 0;
    friend bool operator==(const OpeningHours&, const OpeningHours&) = default;
};

struct ProgrammeStep {
    enum class Unit { passes, seconds };
    std::string picture;
    Unit unit = Unit::passes;
    std::uint64_t amount = 1;  // passes, or seconds
    int line = 0;
    friend bool operator==(const ProgrammeStep&, const ProgrammeStep&) = default;
};

struct Programme {
    std::vector<OpeningHours> hours;  // none: always open
    int mode = 0;                     // the mode written at opening
    std::vector<ProgrammeStep> steps;
    friend bool operator==(const Programme&, const Programme&) = default;
};

struct ProgrammeFault {
    int line = 0;
    std::string reason;
};

struct ProgrammeReading {
    Programme programme;
    std::vector<ProgrammeFault> faults;  // in the order of the lines
    [[nodiscard]] bool sound() const noexcept { return faults.empty(); }
};

ProgrammeReading readProgramme(std::string_view text);

// "3 passes", "1 pass", "90 s", "5 min", "2 h": a step's length as written.
std::string stepLengthText(const ProgrammeStep& step);
// "mon-fri 10:00-18:00"
std::string hoursText(const OpeningHours& hours);
// The programme as the file would say it.
std::string programmeText(const Programme& programme);

// Local time, by calendar date. Seconds are the system's calendar clock
// (seconds since the epoch).
struct LocalTime {
    std::chrono::sys_days date;  // the local calendar date
    int secondOfDay = 0;
};
struct LocalCalendar {
    // The local date and time of an instant.
    std::function<LocalTime(std::int64_t seconds)> toLocal;
    // The instant of a local date and time (secondOfDay up to a whole day);
    // a time that the clock skips is the instant after the skip.
    std::function<std::int64_t(std::chrono::sys_days date, int secondOfDay)> fromLocal;
};

// "2026-12-18T10:00" (local, to the minute) or with seconds.
std::string localMinuteText(const LocalCalendar& calendar, std::int64_t seconds);
// ISO 8601 with the local offset: "2026-12-18T10:00:00+01:00".
std::string localIsoText(const LocalCalendar& calendar, std::int64_t seconds);

// Where the opening hours stand at an instant.
struct HoursAt {
    bool open = true;
    // The stretch of opening that holds the instant: its local start as text
    // ("always" without hours), empty while closed.
    std::string opening;
    std::optional<std::int64_t> nextOpening;  // seconds; nullopt: none within a week
    std::optional<std::int64_t> nextClosing;
    // The next change of the mode: the closing while open, the opening while closed.
    [[nodiscard]] std::optional<std::int64_t> nextChange() const { return open ? nextClosing : nextOpening; }
};
HoursAt hoursAt(const std::vector<OpeningHours>& hours, std::int64_t seconds, const LocalCalendar& calendar);

// The runner's position, kept in programme.state between runs.
struct ProgrammePosition {
    std::string opening;        // the stretch of opening the position belongs to
    std::size_t step = 0;
    std::uint64_t passes = 0;   // passes of the step begun
    std::int64_t elapsedMs = 0;  // open, unpaused time spent in the step
    friend bool operator==(const ProgrammePosition&, const ProgrammePosition&) = default;
};
std::string formatPosition(const ProgrammePosition& position);
// nullopt: not a position (the runner then starts at the top).
std::optional<ProgrammePosition> parsePosition(std::string_view text);

struct ProgrammeMoment {
    std::int64_t wallSeconds = 0;  // the calendar clock: the hours
    std::int64_t steadyMs = 0;     // the monotonic clock: the durations
    std::optional<std::uint64_t> pass;  // the image player's pass, while it runs
    bool paused = false;
};

struct ProgrammeActions {
    std::optional<int> mode;                // write this mode now
    std::optional<std::size_t> play;        // play this step's picture now
    std::vector<std::string> missing;       // pictures newly found missing (one line each)
    bool positionChanged = false;           // programme.state is due
};

// What the schedule says now, for show, the status entry and the console.
struct ProgrammeNow {
    HoursAt hours;
    bool paused = false;
    std::optional<std::size_t> step;         // the step playing (open, with steps)
    std::uint64_t passesLeft = 0;            // a step by passes: passes still to begin
    std::int64_t msLeft = 0;                 // a step by time
    bool waitingForPicture = false;          // every picture of the programme is missing
};

class ProgrammeRun {
public:
    // Whether a library picture can be played now.
    using PictureCheck = std::function<bool(const std::string& name)>;

    ProgrammeRun(Programme programme, std::optional<ProgrammePosition> saved, LocalCalendar calendar);

    ProgrammeActions tick(const ProgrammeMoment& moment, const PictureCheck& available);
    // A new programme (the file changed and reads soundly). The steps go on
    // where they were when they are the same, else from the top.
    void replaceProgramme(Programme programme);
    // The picture could not be played after all: the next tick moves on.
    void playFailed();

    [[nodiscard]] const Programme& programme() const noexcept { return programme_; }
    [[nodiscard]] const ProgrammePosition& position() const noexcept { return position_; }
    [[nodiscard]] const ProgrammeNow& now() const noexcept { return now_; }

    // A retry while no picture of the programme can be played, at most this often.
    static constexpr std::int64_t kRetryMs = 1000;

private:
    std::uint64_t passesBegunSince(const std::optional<std::uint64_t>& pass);
    [[nodiscard]] bool stepDone() const;
    void moveTo(std::size_t step);
    std::optional<std::size_t> firstPlayable(const PictureCheck& available, std::vector<std::string>& missing);
    void describe(const HoursAt& hours, bool paused);

    Programme programme_;
    ProgrammePosition position_;
    LocalCalendar calendar_;
    ProgrammeNow now_;
    std::optional<HoursAt> hours_;  // at hoursSecond_
    std::int64_t hoursSecond_ = 0;
    std::optional<bool> wasOpen_;
    std::optional<std::int64_t> lastSteadyMs_;
    std::optional<std::uint64_t> lastPass_;  // the player's pass when last seen (0: none running)
    bool needPlay_ = true;                   // the step's picture is yet to be played
    std::optional<std::int64_t> lastTryMs_;  // the last attempt while nothing could be played
    std::set<std::string> missing_;          // pictures reported missing, until they play again
};

}  // namespace display_ctl
