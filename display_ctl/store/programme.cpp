/*
 * Turns the operator's text into hours and steps, works out whether the display is open at an
 * instant, and runs the steps as a state machine. hoursAt() lays the weekly lines out as merged
 * stretches of instants, and tick() takes from it the mode to write and the name of the current
 * stretch. That name is compared with the one in the position, which decides between going on and
 * starting over. The position survives a restart through formatPosition() and parsePosition(). A
 * play that fails must be reported through playFailed() before the next tick, because it blames
 * the step the position stands on.
 */
#include "display_ctl/store/programme.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "state/state_entries.h"

namespace display_ctl {

namespace {

using std::chrono::sys_days;

// The index of a name is its bit in OpeningHours::days and the number weekdayOf() gives, so the
// order must stay Monday first.
constexpr std::array<std::string_view, kDaysInWeek> kDayNames{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// parsePosition() compares this line whole: with another text here, positions saved earlier are
// refused and the run starts at the top.
constexpr std::string_view kPositionFormatLine = "tessaline-programme-position 1";
// The longest step: a week, in passes or in time.
constexpr std::uint64_t kMostPasses = 1'000'000;
// Also keeps the step's length in milliseconds small: 604800 s is 604800000 ms.
constexpr std::uint64_t kMostSeconds = 7ULL * 24 * 3600;
// The hours are looked at this many days around an instant: a stretch of
// opening that began further back never closes (every day, all day).
constexpr int kDaysBack = 8;
// More than a week, so that a line for Mondays only, looked at on a Monday after closing, still
// finds the opening seven days on.
constexpr int kDaysAhead = 8;

// The words are views into `line` and hold only as long as its text does. A carriage return counts
// as a blank, so files with CRLF line ends read the same.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos) end = line.size();
        found.push_back(line.substr(start, end - start));
        at = end;
    }
    return found;
}

// Takes digits only, to the very end: "07" is 7, while "12x", an empty text or a number too large
// for T gives nullopt. The sign is turned away first because from_chars would accept a minus for
// signed types.
template <typename T>
std::optional<T> plainNumber(std::string_view text) {
    T value{};
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int> dayNumber(std::string_view name) {
    const auto found = std::ranges::find(kDayNames, name);
    if (found == kDayNames.end()) return std::nullopt;
    return static_cast<int>(found - kDayNames.begin());
}

// "mon-fri", "sat,sun", "mon-wed,sat", "fri-mon" (round the week end).
std::optional<unsigned> readDays(std::string_view text, std::string& problem) {
    unsigned days = 0;
    while (true) {
        // Without a comma substr() takes the whole rest, so the last part runs through the same
        // code. A trailing comma, as in "mon,", leaves an empty part, which is reported as no day.
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        const std::size_t dash = part.find('-');
        const auto first = dayNumber(part.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : dayNumber(part.substr(dash + 1));
        if (!first || !last) {
            problem = "'" + std::string(part) + "' is no day (mon tue wed thu fri sat sun, a range mon-fri or a list sat,sun)";
            return std::nullopt;
        }
        // The bit is set before the end is tested, so a single day sets one bit and a range may
        // wrap: fri-mon goes 4, 5, 6, 0 and gives 1 + 16 + 32 + 64 = 113.
        for (int day = *first;; day = (day + 1) % kDaysInWeek) {
            days |= 1U << day;
            if (day == *last) break;
        }
        if (comma == std::string_view::npos) return days;
        text.remove_prefix(comma + 1);
    }
}

// "HH:MM", 00:00 to 24:00.
std::optional<int> readClock(std::string_view text) {
    // The fixed width refuses "9:00"; it has to be "09:00".
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    const auto hour = plainNumber<int>(text.substr(0, 2));
    const auto minute = plainNumber<int>(text.substr(3, 2));
    if (!hour || !minute || *minute > 59 || *hour > 24 || (*hour == 24 && *minute != 0)) return std::nullopt;
    return *hour * 60 + *minute;
}

// Returns the reason for a fault, or nullopt once the line has been added. A faulty line leaves
// the programme as it was.
std::optional<std::string> readHours(const std::vector<std::string_view>& w, int line, Programme& programme) {
    if (w.size() != 3) return "hours takes days and a span: hours mon-fri 10:00-18:00";
    std::string problem;
    const auto days = readDays(w[1], problem);
    if (!days) return problem;
    const std::size_t dash = w[2].find('-');
    const auto opens = readClock(w[2].substr(0, dash));
    // A second dash stays in the closing half, which is then too long for readClock() and makes
    // the span a fault.
    const auto closes = dash == std::string_view::npos ? std::nullopt : readClock(w[2].substr(dash + 1));
    if (!opens || !closes) return "'" + std::string(w[2]) + "' is no span of local time (HH:MM-HH:MM, 00:00 to 24:00)";
    if (*opens == kMinutesInDay) return "a span cannot open at 24:00 (write 00:00 of the next day)";
    // Equal times would count as closing the next day in spansAround(), a span of 24 hours. A
    // whole day is written 00:00-24:00, which is 0 and 1440.
    if (*opens == *closes) return "'" + std::string(w[2]) + "' opens and closes at the same time";
    // Kept as 1440, the closing stays after the opening, so spansAround() does not move it to the
    // next date and hoursText() prints 24:00.
    if (*closes < *opens && *closes == 0) {
        // 20:00-00:00 ends at midnight, which is 24:00 of the same day.
        programme.hours.push_back({*days, *opens, kMinutesInDay, line});
        return std::nullopt;
    }
    // A closing before the opening is stored as it stands: 22:00-02:00 becomes 1320 and 120, and
    // spansAround() adds the day.
    programme.hours.push_back({*days, *opens, *closes, line});
    return std::nullopt;
}

// Same contract as readHours(): a reason, or nullopt with the step added. Lengths of time are
// stored in seconds whatever unit was written.
std::optional<std::string> readStep(const std::vector<std::string_view>& w, int line, Programme& programme) {
    if (w.size() != 4) return "show takes a picture and a length: show NAME 3 passes, or show NAME 90 s";
    const std::string name(w[1]);
    if (!state::isPictureName(name)) {
        return "'" + name + "' is no picture name (1 to " + std::to_string(state::kMaxPictureNameLength) +
               " letters, digits, '.', '_' or '-', not starting with '.')";
    }
    const auto amount = plainNumber<std::uint64_t>(w[2]);
    // A step of 0 would count as done as soon as it was looked at, so it is refused here and
    // stepDone() need not handle it.
    if (!amount || *amount == 0) return "'" + std::string(w[2]) + "' is no count above 0";
    ProgrammeStep step{name, ProgrammeStep::Unit::passes, *amount, line};
    const std::string_view unit = w[3];
    if (unit == "pass" || unit == "passes") {
        if (*amount > kMostPasses) return "at most " + std::to_string(kMostPasses) + " passes";
    } else if (unit == "s" || unit == "min" || unit == "h") {
        const std::uint64_t scale = unit == "s" ? 1 : unit == "min" ? 60 : 3600;
        // The limit is divided rather than the amount multiplied, so a huge number cannot overflow
        // before it is refused. For hours the limit is 604800 / 3600 = 168.
        if (*amount > kMostSeconds / scale) return "at most a week (168 h)";
        step.unit = ProgrammeStep::Unit::seconds;
        step.amount = *amount * scale;
    } else {
        return "'" + std::string(unit) + "' is no length (pass, passes, s, min or h)";
    }
    programme.steps.push_back(std::move(step));
    return std::nullopt;
}

std::string twoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

std::string clockText(int minutes) { return twoDigits(minutes / 60) + ":" + twoDigits(minutes % 60); }

// The reverse of readDays(), but in one fixed form: runs do not wrap round the week end, so
// fri-mon comes back as mon,fri-sun.
std::string daysText(unsigned days) {
    // Runs of days as ranges: mon-fri, sat,sun.
    std::string text;
    for (int day = 0; day < kDaysInWeek;) {
        if ((days & (1U << day)) == 0) {
            ++day;
            continue;
        }
        int last = day;
        while (last + 1 < kDaysInWeek && (days & (1U << (last + 1))) != 0) ++last;
        if (!text.empty()) text += ',';
        text += kDayNames[static_cast<std::size_t>(day)];
        if (last > day + 1) {
            text += "-" + std::string(kDayNames[static_cast<std::size_t>(last)]);
        } else if (last == day + 1) {
            text += "," + std::string(kDayNames[static_cast<std::size_t>(last)]);
        }
        day = last + 1;
    }
    return text;
}

// Monday 0 ... Sunday 6.
int weekdayOf(sys_days date) {
    const unsigned sundayFirst = std::chrono::weekday{date}.c_encoding();
    // c_encoding() counts from Sunday as 0: Sunday becomes 6 % 7 = 6 and Monday 7 % 7 = 0.
    return static_cast<int>((sundayFirst + 6) % 7);
}

// One stretch as instants, in seconds, with the local start as the programme writes it. The
// written start is kept because it names the stretch, and after a skipped hour the instant may
// read differently on the clock.
struct Span {
    std::int64_t opens = 0;
    std::int64_t closes = 0;
    sys_days date;
    int minute = 0;
};

// Gives the stretches around an instant in order of opening, with a gap between any two. Lines are
// laid out date by date and each end is converted by itself, so a day of 23 or 25 hours needs no
// special case.
std::vector<Span> spansAround(const std::vector<OpeningHours>& hours, std::int64_t seconds,
                              const LocalCalendar& calendar) {
    const sys_days today = calendar.toLocal(seconds).date;
    std::vector<Span> spans;
    for (sys_days date = today - std::chrono::days{kDaysBack}; date <= today + std::chrono::days{kDaysAhead}; date += std::chrono::days{1}) {
        const int weekday = weekdayOf(date);
        for (const OpeningHours& h : hours) {
            if ((h.days & (1U << weekday)) == 0) continue;
            // The same rule as in OpeningHours: a closing not after the opening belongs to the
            // next date.
            const bool nextDay = h.closes <= h.opens;
            const std::int64_t opens = calendar.fromLocal(date, h.opens * 60);
            const std::int64_t closes = calendar.fromLocal(date + std::chrono::days{nextDay ? 1 : 0}, h.closes * 60);
            // A span the clock skips whole (a change of the clock) is none.
            if (closes > opens) spans.push_back({opens, closes, date, h.opens});
        }
    }
    // The merge below compares a span with the last stretch only, which is enough only when the
    // spans come in order of opening.
    std::ranges::sort(spans, {}, &Span::opens);
    // Spans that touch or overlap are one stretch, named by its first opening.
    std::vector<Span> merged;
    for (const Span& span : spans) {
        // Touching counts as joined: 10:00-12:00 and 12:00-14:00 make one stretch, so nothing
        // closes or restarts at 12:00.
        if (!merged.empty() && span.opens <= merged.back().closes) {
            // The later closing wins, since a span may lie inside the stretch: 11:00-12:00 within
            // 10:00-18:00 must not end it at 12:00.
            merged.back().closes = std::max(merged.back().closes, span.closes);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

std::string dateText(sys_days date) {
    const std::chrono::year_month_day ymd{date};
    return std::to_string(static_cast<int>(ymd.year())) + "-" + twoDigits(static_cast<int>(unsigned(ymd.month()))) +
           "-" + twoDigits(static_cast<int>(unsigned(ymd.day())));
}

// Writes `value` only when the whole text is a number, so a failed read leaves the default in
// place.
template <typename T>
bool readValue(std::string_view text, T& value) {
    const auto read = plainNumber<T>(text);
    if (read) value = *read;
    return read.has_value();
}

}  // namespace

// Reads on after a faulty line, so that one pass reports them all. The programme then holds just
// the good lines: check sound() before running it.
ProgrammeReading readProgramme(std::string_view text) {
    ProgrammeReading reading;
    if (text.size() > kProgrammeBound) {
        reading.faults.push_back({0, "longer than " + std::to_string(kProgrammeBound / 1024) + " KiB"});
        return reading;
    }
    std::optional<int> modeLine;
    int line = 0;
    while (!text.empty()) {
        ++line;
        const std::size_t end = text.find('\n');
        std::string_view content = text.substr(0, end);
        // A last line without a line end takes all that is left, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A '#' cuts the rest of the line wherever it stands. Lines left empty by this were
        // already counted, so fault numbers match the file.
        content = content.substr(0, content.find('#'));
        const std::vector<std::string_view> w = words(content);
        if (w.empty()) continue;
        std::optional<std::string> problem;
        if (w[0] == "hours") {
            problem = readHours(w, line, reading.programme);
        } else if (w[0] == "show") {
            problem = readStep(w, line, reading.programme);
        } else if (w[0] == "mode") {
            // Only a sound mode line sets modeLine, so a faulty one does not make the next a
            // repeat. The first sound one stands.
            if (modeLine) {
                problem = "mode is given twice (first on line " + std::to_string(*modeLine) + ")";
            } else if (w.size() != 2 || (w[1] != "0" && w[1] != "1")) {
                problem = "mode takes 0 (the image player) or 1 (live)";
            } else {
                modeLine = line;
                reading.programme.mode = w[1] == "1" ? 1 : 0;
            }
        } else {
            problem = "'" + std::string(w[0]) + "' is no statement (hours, mode or show)";
        }
        if (problem) reading.faults.push_back({line, std::move(*problem)});
    }
    return reading;
}

// Uses the largest unit that divides evenly: 7200 is "2 h", 5400 is "90 min" and 90 is "90 s".
// Hours are tried first because whole hours are whole minutes too.
std::string stepLengthText(const ProgrammeStep& step) {
    if (step.unit == ProgrammeStep::Unit::passes) {
        return std::to_string(step.amount) + (step.amount == 1 ? " pass" : " passes");
    }
    if (step.amount % 3600 == 0) return std::to_string(step.amount / 3600) + " h";
    if (step.amount % 60 == 0) return std::to_string(step.amount / 60) + " min";
    return std::to_string(step.amount) + " s";
}

std::string hoursText(const OpeningHours& hours) {
    return daysText(hours.days) + " " + clockText(hours.opens) + "-" + clockText(hours.closes);
}

// For a programme that readProgramme() took without fault, reading this text gives the same hours,
// mode and steps; line numbers and the operator's comments are lost. Mode 0 is left out as the
// default.
std::string programmeText(const Programme& programme) {
    std::string text;
    for (const OpeningHours& h : programme.hours) text += "hours " + hoursText(h) + "\n";
    if (programme.mode != 0) text += "mode " + std::to_string(programme.mode) + "\n";
    for (const ProgrammeStep& s : programme.steps) text += "show " + s.picture + " " + stepLengthText(s) + "\n";
    return text;
}

std::string localMinuteText(const LocalCalendar& calendar, std::int64_t seconds) {
    const LocalTime local = calendar.toLocal(seconds);
    return dateText(local.date) + "T" + clockText(local.secondOfDay / 60);
}

std::string localIsoText(const LocalCalendar& calendar, std::int64_t seconds) {
    const LocalTime local = calendar.toLocal(seconds);
    // The offset is what the local reading of the instant adds to it.
    const std::int64_t localSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(local.date.time_since_epoch()).count() + local.secondOfDay;
    // When an instant of 1000 s reads locally as 4600 s, the offset is 3600, written +01:00.
    const std::int64_t offset = localSeconds - seconds;
    // Splitting the magnitude keeps the sign out of both parts: -12600 becomes 3 h and 30 min,
    // written -03:30.
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    const int hours = static_cast<int>(magnitude / 3600);
    const int minutes = static_cast<int>(magnitude % 3600 / 60);
    return dateText(local.date) + "T" + clockText(local.secondOfDay / 60) + ":" + twoDigits(local.secondOfDay % 60) +
           (offset < 0 ? "-" : "+") + twoDigits(hours) + ":" + twoDigits(minutes);
}

// Walks the stretches in order: past ones are skipped, the one holding the instant sets `open`,
// and the first later one fills what is still unknown.
HoursAt hoursAt(const std::vector<OpeningHours>& hours, std::int64_t seconds, const LocalCalendar& calendar) {
    HoursAt at;
    if (hours.empty()) {
        at.opening = "always";
        return at;
    }
    // HoursAt starts out open, which is right only for a programme without hours. Without any
    // stretch the answer stays closed, with no next change.
    at.open = false;
    const std::vector<Span> spans = spansAround(hours, seconds, calendar);
    if (spans.empty()) return at;
    // The first stretch may have begun, and the last may go on, beyond the
    // days looked at: such a stretch is open at all hours.
    const sys_days firstDate = calendar.toLocal(seconds).date - std::chrono::days{kDaysBack};
    for (const Span& span : spans) {
        // The closing instant itself is already closed and the opening instant is open, so a
        // stretch covers opens <= seconds < closes.
        if (span.closes <= seconds) continue;
        if (span.opens <= seconds) {
            at.open = true;
            // A stretch from 00:00 of the first date looked at gets a fixed name. Its date would
            // move on every midnight, and tick() would take each new name for a new opening and
            // restart the steps.
            const bool endless = &span == &spans.front() && span.date == firstDate && span.minute == 0;
            at.opening = endless ? "always" : dateText(span.date) + "T" + clockText(span.minute);
            // The last stretch may end only because the days looked at do, so its end is not given
            // as a closing.
            if (&span != &spans.back()) at.nextClosing = span.closes;
            continue;
        }
        if (!at.nextOpening) at.nextOpening = span.opens;
        // While closed, this is the end of the stretch still to come; while open, the closing is
        // already set.
        if (!at.nextClosing) at.nextClosing = span.closes;
        break;
    }
    return at;
}

std::string formatPosition(const ProgrammePosition& position) {
    return std::string(kPositionFormatLine) + "\nopening=" + position.opening +
           "\nstep=" + std::to_string(position.step) + "\npasses=" + std::to_string(position.passes) +
           "\nelapsedMs=" + std::to_string(position.elapsedMs) + "\n";
}

// Fields may come in any order, missing ones keep their defaults and unknown keys are passed over.
// One bad number refuses the whole text, so no half-read position is used.
std::optional<ProgrammePosition> parsePosition(std::string_view text) {
    const std::size_t first = text.find('\n');
    if (first == std::string_view::npos || text.substr(0, first) != kPositionFormatLine) return std::nullopt;
    text.remove_prefix(first + 1);
    ProgrammePosition position;
    while (!text.empty()) {
        // The line end shows that a value is complete: without it "elapsedMs=12" could be the
        // beginning of 1234.
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        bool read = true;
        if (key == "opening") {
            position.opening = std::string(value);
        } else if (key == "step") {
            read = readValue(value, position.step);
        } else if (key == "passes") {
            read = readValue(value, position.passes);
        } else if (key == "elapsedMs") {
            read = readValue(value, position.elapsedMs);
        }
        if (!read) return std::nullopt;
    }
    return position;
}

ProgrammeRun::ProgrammeRun(Programme programme, std::optional<ProgrammePosition> saved, LocalCalendar calendar)
    : programme_(std::move(programme)), position_(saved.value_or(ProgrammePosition{})), calendar_(std::move(calendar)) {
    // The programme may have become shorter since the position was saved, and the step is used as
    // an index. The opening is kept, so the same stretch is not taken for a new one.
    if (position_.step >= programme_.steps.size()) position_ = {position_.opening, 0, 0, 0};
}

// Gives the passes begun since the last call: from 5 to 7 is 2, and from 9 to 2 is a restarted
// player with 2.
std::uint64_t ProgrammeRun::passesBegunSince(const std::optional<std::uint64_t>& pass) {
    // A player not running has begun no pass; a new one counts from 1 again.
    const std::uint64_t seen = pass.value_or(0);
    if (!lastPass_) {
        // The first number seen is only a starting point: passes begun before this run are not
        // counted.
        lastPass_ = seen;
        return 0;
    }
    const std::uint64_t begun = seen >= *lastPass_ ? seen - *lastPass_ : seen;
    // With no player the last number is kept, so one gone for a tick at 7 and back at 8 has begun
    // one pass, not eight.
    if (pass) lastPass_ = seen;
    return begun;
}

// Needs a step that exists, so callers check for an empty programme first. A step of 3 passes is
// done when its third begins, not when it ends.
bool ProgrammeRun::stepDone() const {
    const ProgrammeStep& step = programme_.steps[position_.step];
    if (step.unit == ProgrammeStep::Unit::passes) return position_.passes >= step.amount;
    return position_.elapsedMs >= static_cast<std::int64_t>(step.amount) * 1000;
}

// The counts belong to one step and are cleared with it. needPlay_ is set even when the step stays
// the same, so a programme of one picture plays it again.
void ProgrammeRun::moveTo(std::size_t step) {
    position_.step = step;
    position_.passes = 0;
    position_.elapsedMs = 0;
    needPlay_ = true;
}

// Searches from the current step round to the one before it: with 3 steps, from step 2, the order
// is 2, 0, 1. It only finds the step; moving there is left to tick().
std::optional<std::size_t> ProgrammeRun::firstPlayable(const PictureCheck& available,
                                                       std::vector<std::string>& missing) {
    const std::size_t count = programme_.steps.size();
    for (std::size_t tried = 0; tried < count; ++tried) {
        const std::size_t step = (position_.step + tried) % count;
        const std::string& name = programme_.steps[step].picture;
        if (available(name)) {
            // Forgotten once it can be played, so a picture that goes missing again is reported
            // again.
            missing_.erase(name);
            return step;
        }
        // insert() succeeds only for a name not yet noted, which keeps retries from reporting the
        // same picture each time.
        if (missing_.insert(name).second) missing.push_back(name);
    }
    return std::nullopt;
}

// The order matters: the mode, then a new stretch, then counting, then playing, so that a step
// ended here is followed by its successor's picture in the same tick.
ProgrammeActions ProgrammeRun::tick(const ProgrammeMoment& moment, const PictureCheck& available) {
    ProgrammeActions actions;
    // The hours change by the minute at most: looked up once a second.
    if (!hours_ || hoursSecond_ != moment.wallSeconds) {
        hours_ = hoursAt(programme_.hours, moment.wallSeconds, calendar_);
        hoursSecond_ = moment.wallSeconds;
    }
    const HoursAt hours = *hours_;
    // The mode is given only when opening or closing happens, at the first tick and after
    // replaceProgramme() asked for it. In between, a mode set elsewhere is left alone.
    if (!wasOpen_ || *wasOpen_ != hours.open) actions.mode = hours.open ? programme_.mode : kClosedMode;
    wasOpen_ = hours.open;
    // Time and passes are taken up on every tick, even closed or paused. Otherwise the first tick
    // after a pause would charge the whole pause to the step.
    const std::int64_t spentMs = lastSteadyMs_ ? std::max<std::int64_t>(0, moment.steadyMs - *lastSteadyMs_) : 0;
    lastSteadyMs_ = moment.steadyMs;
    std::uint64_t begun = passesBegunSince(moment.pass);

    if (hours.open && !programme_.steps.empty()) {
        if (position_.opening != hours.opening) {
            // A new stretch of opening: the steps from the top.
            position_.opening = hours.opening;
            moveTo(0);
            actions.positionChanged = true;
            begun = 0;
        }
        // While the picture is yet to be played, neither passes nor time count against its step.
        if (!needPlay_ && !moment.paused) {
            position_.passes += begun;
            position_.elapsedMs += spentMs;
            // Time alone does not make the position due, as it grows with nearly every tick; a
            // pass or a change of step does.
            actions.positionChanged = actions.positionChanged || begun > 0;
            if (stepDone()) {
                // At most one step ends here per tick, and what ran over is dropped: a 90 s step
                // noticed at 90.4 s starts the next at 0.
                moveTo((position_.step + 1) % programme_.steps.size());
                actions.positionChanged = true;
            }
        }
        // lastTryMs_ is set only after a search that found nothing, so an ordinary change of
        // picture does not wait.
        const bool retryDue = !lastTryMs_ || moment.steadyMs - *lastTryMs_ >= kRetryMs;
        if (needPlay_ && retryDue) {
            const std::size_t wanted = position_.step;
            if (const auto step = firstPlayable(available, actions.missing)) {
                // Moving to the step already held would clear the passes and time of a resumed
                // position.
                if (*step != wanted) {
                    moveTo(*step);
                    actions.positionChanged = true;
                }
                actions.play = *step;
                // Must come after moveTo(), which sets it again.
                needPlay_ = false;
                lastTryMs_.reset();
                // Passes that begin from now on are the new picture's.
                lastPass_ = moment.pass.value_or(0);
            } else {
                lastTryMs_ = moment.steadyMs;
            }
        }
    }
    // Comes last, so that now() shows the position after any moves of this tick.
    describe(hours, moment.paused);
    return actions;
}

void ProgrammeRun::describe(const HoursAt& hours, bool paused) {
    now_ = ProgrammeNow{};
    now_.hours = hours;
    now_.paused = paused;
    if (!hours.open || programme_.steps.empty()) return;
    // If the picture is still due after a tick's search, none of the programme's pictures could be
    // played.
    now_.waitingForPicture = needPlay_;
    if (needPlay_) return;
    now_.step = position_.step;
    const ProgrammeStep& step = programme_.steps[position_.step];
    if (step.unit == ProgrammeStep::Unit::passes) {
        // A saved position can hold more passes than the step has now, and the unsigned difference
        // would wrap round to a huge number.
        now_.passesLeft = step.amount > position_.passes ? step.amount - position_.passes : 0;
    } else {
        const std::int64_t total = static_cast<std::int64_t>(step.amount) * 1000;
        now_.msLeft = std::max<std::int64_t>(0, total - position_.elapsedMs);
    }
}

// Same steps keep the position and its counts. Even so, new hours that give the current stretch
// another start make the next tick begin from the top.
void ProgrammeRun::replaceProgramme(Programme programme) {
    // Lines moved about in the file change nothing.
    const auto sameStep = [](const ProgrammeStep& a, const ProgrammeStep& b) {
        return a.picture == b.picture && a.unit == b.unit && a.amount == b.amount;
    };
    const auto sameHours = [](const OpeningHours& a, const OpeningHours& b) {
        return a.days == b.days && a.opens == b.opens && a.closes == b.closes;
    };
    const bool sameSteps = std::ranges::equal(programme.steps, programme_.steps, sameStep);
    const bool sameOpening =
        std::ranges::equal(programme.hours, programme_.hours, sameHours) && programme.mode == programme_.mode;
    programme_ = std::move(programme);
    // The looked-up hours are kept for the second, so without this a tick in the same second would
    // still use the old ones.
    hours_.reset();
    if (!sameSteps) moveTo(0);
    // New hours or a new mode are written at the next tick, as at a start.
    if (!sameOpening) wasOpen_.reset();
}

void ProgrammeRun::playFailed() {
    needPlay_ = true;
    if (!programme_.steps.empty()) {
        // Noted before moving on, while the position still names the failed picture. It is then
        // not reported as missing a second time.
        missing_.insert(programme_.steps[position_.step].picture);
        moveTo((position_.step + 1) % programme_.steps.size());
    }
}

}  // namespace display_ctl
