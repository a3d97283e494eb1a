/*
 * Reads, replaces, pauses and resumes the programme held as files in the state directory. The
 * three writing routes check the request, change one file, then answer with programmeState, which
 * reads the directory afresh, so the client gets what is on disk and not an echo of its request.
 * Pausing has a file of its own, so it leaves the programme's text untouched. A request that fails
 * its checks returns before a file is changed.
 */
#include "display_ctl/console/console_programme.h"

#include "display_ctl/inspect/programme_view.h"
#include "display_ctl/store/local_time_posix.h"
#include "display_ctl/store/state_files.h"
#include "platform/entry_reading.h"
#include "platform/runtime_dir.h"

namespace display_ctl::console {

namespace {

using nlohmann::json;

json programmeState(const std::filesystem::path& stateDir) {
    const ProgrammeView view = readProgrammeView(stateDir, platform::runtimeDirectoryFor(stateDir),
                                                 systemCalendarSeconds(), systemLocalCalendar());
    json body = programmeJson(view);
    const platform::EntryReading file = platform::readEntry(stateDir / kProgrammeFileName, {kProgrammeBound, true});
    // Any state but ok sends "text" as null, so the key is there in every answer.
    body["text"] = file.state == platform::EntryState::ok ? json(file.bytes) : json();
    return body;
}

// {} or no body, for the routes that take nothing.
Check checkNothingWritten(const HttpRequest& req) {
    if (Check refusal = checkWrite(req)) return refusal;
    if (req.body.empty()) return std::nullopt;
    const auto parsed = parseStrictJson(req.body);
    // {} passes; [], null and {"a": 1} get the 400.
    if (!parsed || !parsed->is_object() || !parsed->empty()) return Refusal{400, "expected {} or no body"};
    return std::nullopt;
}

}  // namespace

void serveProgramme(RouteContext& c, const HttpRequest&, HttpResponse& res) {
    answer(res, 200, programmeState(c.settings.stateDir));
}

void setProgramme(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    if (const Check refusal = checkWrite(req)) {
        refuse(res, *refusal);
        return;
    }
    const auto parsed = parseStrictJson(req.body);
    // The order matters: contains() must come before the const operator[], which may not be given
    // a missing key.
    if (!parsed || !parsed->is_object() || !parsed->contains("text") || !(*parsed)["text"].is_string()) {
        refuse(res, {400, "expected {\"text\": the programme}"});
        return;
    }
    const std::string text = (*parsed)["text"].get<std::string>();
    const ProgrammeReading reading = readProgramme(text);
    if (!reading.sound()) {
        json faults = json::array();
        for (const ProgrammeFault& fault : reading.faults) faults.push_back({{"line", fault.line}, {"reason", fault.reason}});
        const ProgrammeFault& first = reading.faults.front();
        answer(res, 400, {{"error", "line " + std::to_string(first.line) + ": " + first.reason}, {"faults", faults}});
        return;
    }
    // The text is written as it was sent, not rebuilt from the reading.
    const Status written = writeFileAtomically(c.settings.stateDir, kProgrammeFileName, text);
    if (!written.ok()) {
        refuse(res, {500, written.error});
        return;
    }
    answer(res, 200, programmeState(c.settings.stateDir));
}

void pauseProgramme(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    if (const Check refusal = checkNothingWritten(req)) {
        refuse(res, *refusal);
        return;
    }
    const Status written = writeFileAtomically(c.settings.stateDir, kProgrammePauseFileName, "paused\n");
    if (!written.ok()) {
        refuse(res, {500, written.error});
        return;
    }
    answer(res, 200, programmeState(c.settings.stateDir));
}

void resumeProgramme(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    if (const Check refusal = checkNothingWritten(req)) {
        refuse(res, *refusal);
        return;
    }
    std::error_code error;
    // A missing file is no error to remove(), so resuming a programme that is not paused answers
    // 200 as well.
    std::filesystem::remove(c.settings.stateDir / kProgrammePauseFileName, error);
    if (error) {
        refuse(res, {500, (c.settings.stateDir / kProgrammePauseFileName).string() + ": " + error.message()});
        return;
    }
    answer(res, 200, programmeState(c.settings.stateDir));
}

}  // namespace display_ctl::console
