/*
 * Builds a view of the programme and renders it as JSON, a few lines of text or one line. The view
 * carries the runner's liveness in every case. Its current state comes from the runner's status
 * entry while it runs, and otherwise from one tick of a local ProgrammeRun made from the programme
 * file, the saved position and the clock. The renderers read no files: steps, hours and faults
 * come from the parsed programme, the current state from `now`, where negative numbers and empty
 * texts mean there is none.
 */
#include "display_ctl/inspect/programme_view.h"

#include "display_ctl/inspect/program_view.h"
#include "platform/entry_reading.h"
#include "platform/status_entry.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

nlohmann::json textOrNull(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

// An entry that is missing, too big or otherwise not ok yields no status. Liveness is judged even
// then, from the empty status and a default ProcessSeen.
std::optional<ProgrammeStatus> readRunnerEntry(const fs::path& runtimeDir, state::Liveness& liveness) {
    const auto status = [&]() -> std::optional<ProgrammeStatus> {
        const platform::EntryReading reading =
            platform::readEntry(runtimeDir / kProgrammeStatusFileName, state::kStatusEntryRule);
        if (reading.state != platform::EntryState::ok) return std::nullopt;
        return parseProgrammeStatus(reading.bytes);
    }();
    state::ProcessSeen seen;
    if (status) {
        // A pid can be reused by an unrelated process, so the start time goes into the judgement
        // beside the bare fact that the process exists.
        const platform::ProcessFacts facts = platform::processFacts(status->pid);
        seen.gone = facts.gone;
        seen.startTime = facts.startTime;
    }
    liveness = programmeLiveness(status, nowMs(), seen);
    return status;
}

std::string stepText(const ProgrammeStep& step) { return step.picture + " (" + stepLengthText(step) + ")"; }

// Passes win over seconds, and a negative count means not set: 1 gives "1 pass left", 0 gives "0
// passes left", and both negative give an empty text.
std::string leftText(const ProgrammeStatus& s) {
    if (s.passesLeft >= 0) return std::to_string(s.passesLeft) + (s.passesLeft == 1 ? " pass" : " passes") + " left";
    if (s.secondsLeft >= 0) return std::to_string(s.secondsLeft) + " s left";
    return {};
}

}  // namespace

ProgrammeView readProgrammeView(const fs::path& stateDir, const fs::path& runtimeDir, std::int64_t wallSeconds,
                                const LocalCalendar& calendar) {
    ProgrammeView view;
    const platform::EntryReading file = platform::readEntry(stateDir / kProgrammeFileName, {kProgrammeBound, true});
    // A file over the bound still counts as present and is still parsed for its faults; in any
    // other state but ok the programme stays empty.
    view.present = file.state == platform::EntryState::ok || file.state == platform::EntryState::tooBig;
    if (view.present) {
        ProgrammeReading reading = readProgramme(file.state == platform::EntryState::ok ? file.bytes : file.bytes + "\n");
        view.programme = std::move(reading.programme);
        view.faults = std::move(reading.faults);
    }
    // Read before the test for the programme file, so a runner that is still alive is reported
    // even when that file is gone.
    const auto entry = readRunnerEntry(runtimeDir, view.liveness);
    if (view.running() && entry) {
        view.now = *entry;
        return view;
    }
    if (!view.present) return view;
    // Not running: where the runner would start.
    const platform::EntryReading saved = platform::readEntry(stateDir / kProgrammeStateFileName, {4096, false});
    std::optional<ProgrammePosition> position;
    if (saved.state == platform::EntryState::ok) position = parsePosition(saved.bytes);
    ProgrammeRun run(view.programme, position, calendar);
    // Anything at this path counts as a pause, whatever its type or content; only a missing entry
    // means not paused.
    const bool paused =
        platform::examineEntry(stateDir / kProgrammePauseFileName, false).state != platform::EntryState::missing;
    // The callback says yes to every name, so no picture is looked up in the library here. The
    // tick comes before describeProgramme, which fills `now` from the run as the tick left it.
    run.tick({wallSeconds, 0, std::nullopt, paused}, [](const std::string&) { return true; });
    describeProgramme(run, calendar, wallSeconds, view.now);
    return view;
}

nlohmann::json programmeJson(const ProgrammeView& view) {
    const ProgrammeStatus& s = view.now;
    nlohmann::json steps = nlohmann::json::array();
    for (const ProgrammeStep& step : view.programme.steps) {
        nlohmann::json one{{"picture", step.picture}};
        if (step.unit == ProgrammeStep::Unit::passes) {
            one["passes"] = step.amount;
        } else {
            one["seconds"] = step.amount;
        }
        steps.push_back(std::move(one));
    }
    nlohmann::json hours = nlohmann::json::array();
    for (const OpeningHours& h : view.programme.hours) hours.push_back(hoursText(h));
    nlohmann::json faults = nlohmann::json::array();
    for (const ProgrammeFault& fault : view.faults) faults.push_back({{"line", fault.line}, {"reason", fault.reason}});
    // Starting from the short form keeps its six keys the same here and in `status --json`.
    nlohmann::json json = programmeProgramJson(view);
    json["present"] = view.present;
    json["faults"] = std::move(faults);
    json["mode"] = view.programme.mode;
    json["hours"] = std::move(hours);
    json["steps"] = std::move(steps);
    // Counted from 0, with null for none; programmeShowText shows the same step 0 as "step 1".
    json["step"] = s.step >= 0 ? nlohmann::json(s.step) : nlohmann::json();
    json["passesLeft"] = s.passesLeft >= 0 ? nlohmann::json(s.passesLeft) : nlohmann::json();
    json["secondsLeft"] = s.secondsLeft >= 0 ? nlohmann::json(s.secondsLeft) : nlohmann::json();
    json["nextOpening"] = textOrNull(s.nextOpening);
    json["nextClosing"] = textOrNull(s.nextClosing);
    json["waitingForPicture"] = s.waitingForPicture;
    json["modeOverridden"] = s.modeOverridden;
    json["pictureOverridden"] = s.pictureOverridden;
    json["modeOverriddenUntil"] = textOrNull(s.modeOverriddenUntil);
    json["pictureOverriddenUntil"] = textOrNull(s.pictureOverriddenUntil);
    return json;
}

// Open, paused and picture may be worked out rather than reported by a runner, but "overridden" is
// true only while one is running.
nlohmann::json programmeProgramJson(const ProgrammeView& view) {
    const ProgrammeStatus& s = view.now;
    return {{"running", view.running()},
            {"open", s.open},
            {"paused", s.paused},
            {"overridden", view.running() && (s.modeOverridden || s.pictureOverridden)},
            {"picture", textOrNull(s.picture)},
            {"nextChange", textOrNull(s.nextChange)}};
}

std::string programmeShowText(const ProgrammeView& view, const fs::path& file) {
    if (!view.present) return "No programme (" + file.string() + " cannot be read)\n";
    std::string text;
    for (const ProgrammeFault& fault : view.faults) {
        text += file.string() + ":" + std::to_string(fault.line) + ": " + fault.reason + "\n";
    }
    const ProgrammeStatus& s = view.now;
    text += std::string("Runner: ") +
            (view.running() ? "running (pid " + std::to_string(s.pid) + ")"
                            : "not running (" + std::string(state::livenessName(view.liveness)) + ")") +
            "\n";
    text += std::string(s.open ? "Open" : "Closed");
    if (!s.nextChange.empty()) text += std::string(s.open ? " until " : " until ") + s.nextChange;
    // While closed, the next change is the opening, so the closing after it is added; while open
    // it is the other way round: "Open until A; next opening B".
    if (!s.open && !s.nextClosing.empty()) text += ", then open until " + s.nextClosing;
    if (s.open && !s.nextOpening.empty()) text += "; next opening " + s.nextOpening;
    text += "\n";
    if (s.paused) text += "Paused: the steps stand still ('display_ctl programme resume' goes on)\n";
    const auto& steps = view.programme.steps;
    if (steps.empty()) {
        text += "No steps: the programme only opens and closes\n";
    } else if (s.step >= 0 && static_cast<std::size_t>(s.step) < steps.size()) {
        // The index can come from the runner's entry while the steps come from the file, read
        // separately. The range test above keeps steps[step] inside the list when the two
        // disagree.
        const auto step = static_cast<std::size_t>(s.step);
        text += "Playing: step " + std::to_string(step + 1) + " of " + std::to_string(steps.size()) + ", " +
                stepText(steps[step]) + ", " + leftText(s) + "\n";
        std::string next;
        // Wraps round the list, at most three steps ahead: with 3 steps and index 2 playing, the
        // indexes are 0, 1 and 2, so the playing step itself comes last.
        for (std::size_t i = 1; i <= steps.size() && i <= 3; ++i) {
            next += (next.empty() ? "" : ", ") + stepText(steps[(step + i) % steps.size()]);
        }
        text += "Next: " + next + "\n";
    } else if (s.waitingForPicture) {
        text += "Waiting: no picture of the programme is in the library\n";
    } else {
        text += "Steps: " + std::to_string(steps.size()) + ", from the top at the next opening\n";
    }
    if (s.modeOverridden) text += "Overridden: the mode, until " + (s.modeOverriddenUntil.empty() ? std::string("the next opening or closing") : s.modeOverriddenUntil) + "\n";
    if (s.pictureOverridden) {
        text += "Overridden: the picture, until " +
                (s.pictureOverriddenUntil.empty() ? std::string("the next step") : s.pictureOverriddenUntil) + "\n";
    }
    return text;
}

std::string programmeLine(const ProgrammeView& view) {
    // Without a runner only the reason is given; the state worked out from the schedule is left to
    // programmeShowText and the JSON.
    if (!view.running()) return "programme: not running (" + std::string(state::livenessName(view.liveness)) + ")";
    const ProgrammeStatus& s = view.now;
    std::string line = std::string("programme: ") + (s.open ? "open" : "closed");
    if (s.paused) line += ", paused";
    // Passes left change at each pass; seconds would make a line a second.
    if (!s.picture.empty()) line += ", " + s.picture + (s.passesLeft >= 0 ? " (" + leftText(s) + ")" : "");
    if (s.modeOverridden) line += ", mode overridden";
    if (s.pictureOverridden) line += ", picture overridden";
    if (!s.nextChange.empty()) line += std::string(s.open ? ", closes " : ", opens ") + s.nextChange;
    return line;
}

}  // namespace display_ctl
