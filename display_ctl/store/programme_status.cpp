/*
 * Fills the runner's status from the schedule, writes it as key=value lines, reads it back and
 * prepares it for the judgement whether the runner is alive. describeProgramme() copies what the
 * last tick left in ProgrammeRun::now() and formatProgrammeStatus() makes the text; on the reading
 * side parseProgrammeStatus() rebuilds the status that programmeLiveness() takes. modeOverridden
 * and pictureOverridden are inputs: the caller sets them before describeProgramme(), which works
 * out from them how long an override lasts.
 */
#include "display_ctl/store/programme_status.h"

#include <charconv>

namespace display_ctl {

namespace {

// Written into the entry and demanded when reading, so an entry that names another program is
// refused.
constexpr std::string_view kProgramName = "programme";

// The whole text must be the number. A minus is accepted for signed fields, which is needed
// because -1 is written for "no step" and "nothing left to show".
template <typename T>
bool readNumber(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

bool readFlag(std::string_view text, bool& value) {
    if (text != "0" && text != "1") return false;
    value = text == "1";
    return true;
}

// A line break inside a value would begin a new field for the reader, so it becomes a blank.
std::string oneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

// False means a number or flag that cannot be read, or another program's name. Unknown keys are
// accepted, so an entry with further fields still reads.
bool readField(std::string_view key, std::string_view value, ProgrammeStatus& s) {
    if (key == "program") return value == kProgramName;
    if (key == "state") {
        // Any word other than "ended" counts as running.
        s.ended = value == "ended";
        return true;
    }
    if (key == "pid") return readNumber(value, s.pid);
    if (key == "processStart") return readNumber(value, s.processStart);
    if (key == "startedAt") return readNumber(value, s.startedAtMs);
    if (key == "renewedAt") return readNumber(value, s.renewedAtMs);
    if (key == "open") return readFlag(value, s.open);
    if (key == "paused") return readFlag(value, s.paused);
    if (key == "modeOverridden") return readFlag(value, s.modeOverridden);
    if (key == "pictureOverridden") return readFlag(value, s.pictureOverridden);
    if (key == "waitingForPicture") return readFlag(value, s.waitingForPicture);
    if (key == "step") return readNumber(value, s.step);
    if (key == "steps") return readNumber(value, s.steps);
    if (key == "passesLeft") return readNumber(value, s.passesLeft);
    if (key == "secondsLeft") return readNumber(value, s.secondsLeft);
    // Texts are taken as they come and cannot fail, so they run on to the common return.
    if (key == "picture") s.picture = value;
    if (key == "nextChange") s.nextChange = value;
    if (key == "nextOpening") s.nextOpening = value;
    if (key == "nextClosing") s.nextClosing = value;
    if (key == "modeOverriddenUntil") s.modeOverriddenUntil = value;
    if (key == "pictureOverriddenUntil") s.pictureOverriddenUntil = value;
    return true;
}

}  // namespace

std::string formatProgrammeStatus(const ProgrammeStatus& s) {
    std::string text(state::kStatusFormatLine);
    text += '\n';
    const auto field = [&text](std::string_view key, const std::string& value) {
        text += std::string(key) + "=" + oneLine(value) + "\n";
    };
    const auto flag = [&field](std::string_view key, bool value) { field(key, value ? "1" : "0"); };
    field("program", std::string(kProgramName));
    field("state", s.ended ? "ended" : "running");
    field("pid", std::to_string(s.pid));
    field("processStart", std::to_string(s.processStart));
    field("startedAt", std::to_string(s.startedAtMs));
    field("renewedAt", std::to_string(s.renewedAtMs));
    flag("open", s.open);
    flag("paused", s.paused);
    flag("modeOverridden", s.modeOverridden);
    flag("pictureOverridden", s.pictureOverridden);
    flag("waitingForPicture", s.waitingForPicture);
    field("picture", s.picture);
    field("step", std::to_string(s.step));
    field("steps", std::to_string(s.steps));
    field("passesLeft", std::to_string(s.passesLeft));
    field("secondsLeft", std::to_string(s.secondsLeft));
    field("nextChange", s.nextChange);
    field("nextOpening", s.nextOpening);
    field("nextClosing", s.nextClosing);
    field("modeOverriddenUntil", s.modeOverriddenUntil);
    field("pictureOverriddenUntil", s.pictureOverriddenUntil);
    // The bound cuts from the end, so the process fields, written first, are the last to suffer.
    return text.substr(0, state::kStatusEntryBound);
}

std::optional<ProgrammeStatus> parseProgrammeStatus(std::string_view text) {
    ProgrammeStatus status;
    const bool read = state::readStatusFields(
        text, [&status](std::string_view key, std::string_view value) { return readField(key, value, status); });
    // A status filled only in part is dropped; fields that the text leaves out keep their
    // defaults.
    if (!read) return std::nullopt;
    return status;
}

// Needs a tick() after a replaceProgramme(): now() changes only with a tick, and its step is used
// here as an index into the current steps.
void describeProgramme(const ProgrammeRun& run, const LocalCalendar& calendar, std::int64_t wallSeconds,
                       ProgrammeStatus& status) {
    const ProgrammeNow& now = run.now();
    const Programme& programme = run.programme();
    const auto iso = [&calendar](const std::optional<std::int64_t>& seconds) {
        return seconds ? localIsoText(calendar, *seconds) : std::string();
    };
    status.open = now.hours.open;
    status.paused = now.paused;
    status.waitingForPicture = now.waitingForPicture;
    status.steps = static_cast<std::int64_t>(programme.steps.size());
    status.step = now.step ? static_cast<std::int64_t>(*now.step) : -1;
    status.picture = now.step ? programme.steps[*now.step].picture : std::string();
    status.passesLeft = -1;
    status.secondsLeft = -1;
    // Cleared first because it is set below only in one case, and a status used again would keep
    // the old time.
    status.pictureOverriddenUntil.clear();
    if (now.step) {
        if (programme.steps[*now.step].unit == ProgrammeStep::Unit::passes) {
            status.passesLeft = static_cast<std::int64_t>(now.passesLeft);
        } else {
            // Rounded up, so 0 appears only when no time is left: 1 ms gives 1 s and 1500 ms gives
            // 2 s.
            status.secondsLeft = (now.msLeft + 999) / 1000;
            // Paused, the step's time stands still: its end is not known.
            if (status.pictureOverridden && !now.paused) {
                status.pictureOverriddenUntil = iso(wallSeconds + status.secondsLeft);
            }
        }
    }
    status.nextChange = iso(now.hours.nextChange());
    status.nextOpening = iso(now.hours.nextOpening);
    status.nextClosing = iso(now.hours.nextClosing);
    // The schedule writes its mode only at the next change, so an override lasts until then. This
    // reads nextChange as set just above, and stays empty when no change is known.
    status.modeOverriddenUntil = status.modeOverridden ? status.nextChange : std::string();
}

// Puts the status into the shape that the shared judgement takes, so the programme runner is
// judged by the same rule as other programs. Without a status the judgement still gets the
// process.
state::Liveness programmeLiveness(const std::optional<ProgrammeStatus>& status, std::int64_t nowMs,
                                  const state::ProcessSeen& process) {
    if (!status) return state::judgeLiveness(std::nullopt, nowMs, process);
    state::ProgramStatus shape;
    // ProgramStatus is given `sending` for a runner that has not ended, whether the display is
    // open or closed.
    shape.state = status->ended ? state::ProgramState::ended : state::ProgramState::sending;
    shape.pid = status->pid;
    shape.processStart = status->processStart;
    shape.renewedAtMs = status->renewedAtMs;
    return state::judgeLiveness(shape, nowMs, process);
}

}  // namespace display_ctl
