/*
 * Reads the status entry a program leaves in the runtime directory, judges whether that program
 * still runs, and renders the result as a line of text or as JSON. readProgramView() comes first,
 * since both renderers work from its view; for the player, nameLibraryPicture() may add a library
 * name in between. The status stays in the view when the program has ended, so the renderers ask
 * running() before they present values as current. Rows are counted from 0 in the status and in
 * the JSON, and from 1 in the text line.
 */
#include "display_ctl/inspect/program_view.h"

#include <chrono>
#include <cstdio>

#include "common/row_packet.h"
#include "display_ctl/store/picture_library.h"
#include "platform/entry_reading.h"
#include "platform/status_entry.h"

namespace display_ctl {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A stored time of 0 means that it never happened, and becomes null so that a reader does not show
// it as 1970.
json timeOrNull(std::int64_t ms) { return ms == 0 ? json(nullptr) : json(ms); }

json lastNoteJson(const std::string& lastNote) {
    int note = 0;
    int velocity = 0;
    // Both numbers are needed: "60 100" gives note 60 and velocity 100, while an empty text or a
    // lone number gives null.
    if (std::sscanf(lastNote.c_str(), "%d %d", &note, &velocity) != 2) return nullptr;
    return {{"note", note}, {"velocity", velocity}};
}

std::string secondsAgo(std::int64_t thenMs, std::int64_t now) {
    // The division is done in double to keep the tenths: 2500 ms prints as 2.5 s ago.
    char text[48];
    std::snprintf(text, sizeof text, "%.1f s ago", static_cast<double>(now - thenMs) / 1000.0);
    return text;
}

json passPictureJson(const state::PassPicture& pass) {
    if (pass.path.empty()) return nullptr;
    return {{"path", pass.path},
            {"version", pictureVersion(pass.device, pass.inode, pass.size, pass.modifiedNs)},
            {"rows", pass.rows}};
}

json patternJson(const state::ProgramStatus& s) {
    if (s.patternNumbers.empty()) return nullptr;
    return {{"row", s.patternRow}, {"numbers", s.patternNumbers}};
}

}  // namespace

// A change in one of the four values gives another string, so a file replaced or rewritten under
// the same path can be told from the old one. The dashes keep neighbours apart: 1 and 23 do not
// read like 12 and 3.
std::string pictureVersion(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modifiedNs) {
    return std::to_string(device) + "-" + std::to_string(inode) + "-" + std::to_string(size) + "-" +
           std::to_string(modifiedNs);
}

// Wall clock time since the epoch, because it is compared with stamps that another process wrote.
// It can jump when the system clock is set.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ProgramView readProgramView(const fs::path& runtimeDir, state::ProgramKind kind, std::int64_t now) {
    ProgramView view;
    view.kind = kind;
    const fs::path path =
        kind == state::ProgramKind::player ? state::playerStatusPath(runtimeDir) : state::bridgeStatusPath(runtimeDir);
    view.status = state::programStatusOf(platform::readEntry(path, state::kStatusEntryRule));
    // An entry that claims the other kind is dropped before its pid is looked up, so the view is
    // judged as if there were no status.
    if (view.status && view.status->kind != kind) view.status.reset();
    state::ProcessSeen seen;
    if (view.status) {
        const platform::ProcessFacts facts = platform::processFacts(view.status->pid);
        seen.gone = facts.gone;
        seen.startTime = facts.startTime;
    }
    // Judged without a status too: seen then keeps its defaults, and the result still says why
    // nothing runs.
    view.liveness = state::judgeLiveness(view.status, now, seen);
    return view;
}

// Does nothing unless a player's status names a pass picture. The lookup goes by device and inode,
// not by path. nameOf must hold a function by then, as calling an empty one throws.
void nameLibraryPicture(ProgramView& view,
                        const std::function<std::optional<std::string>(std::uint64_t, std::uint64_t)>& nameOf) {
    if (!view.status || view.kind != state::ProgramKind::player || view.status->passPicture.path.empty()) return;
    view.libraryName = nameOf(view.status->passPicture.device, view.status->passPicture.inode);
}

ProgramView readPlayerView(const std::filesystem::path& stateDir, const std::filesystem::path& runtimeDir,
                           std::int64_t nowMs) {
    ProgramView view = readProgramView(runtimeDir, state::ProgramKind::player, nowMs);
    // The capture by reference is enough because the callback is used before this call returns.
    // nowMs is the parameter here and hides the function of that name.
    nameLibraryPicture(view, [&stateDir](std::uint64_t device, std::uint64_t inode) {
        return libraryNameOf(stateDir, device, inode);
    });
    return view;
}

std::string programStateText(const ProgramView& view) {
    if (view.running()) return std::string(state::stateName(view.status->state, view.kind));
    return "not running (" + std::string(state::livenessName(view.liveness)) + ")";
}

// Both ways out end in a newline, so callers can join lines directly. The status is dereferenced
// after the running() check, which relies on a running view having one.
std::string programLine(const ProgramView& view, std::int64_t now) {
    const bool player = view.kind == state::ProgramKind::player;
    std::string line = std::string(player ? "bitmap_player: " : "midi_bridge: ") + programStateText(view);
    if (!view.running()) return line + "\n";
    const state::ProgramStatus& s = *view.status;
    if (player) {
        // The picture is named by the first of these that is there: library name, path of the
        // current pass, configured picture, then the words "no picture".
        const std::string& path = s.passPicture.path.empty() ? s.picture : s.passPicture.path;
        line += view.libraryName ? ", picture " + *view.libraryName
                                 : ", " + (path.empty() ? std::string("no picture") : path);
        line += ", pass " + std::to_string(s.pass) + ", row " + std::to_string(s.row + 1);
        // A row count of 0 leaves out the total: row 0 prints as "row 1", and with 200 rows as
        // "row 1 of 200".
        if (s.passPicture.rows > 0) line += " of " + std::to_string(s.passPicture.rows);
        if (!s.patternNumbers.empty()) line += ", user pattern row " + std::to_string(s.patternRow + 1) + " of 19";
    } else {
        std::string inputs;
        for (const int input : s.inputs) inputs += (inputs.empty() ? "" : ",") + std::to_string(input);
        line += ", inputs " + (inputs.empty() ? std::string("none") : inputs) +
                (s.lastNote.empty() ? std::string() : ", last note " + s.lastNote);
    }
    char rate[64];
    std::snprintf(rate, sizeof rate, " (%.1f a second)", s.rowsPerSecond);
    line += ", " + std::to_string(s.rowsSent) + " rows sent" + rate;
    line += s.lastAckMs == 0 ? ", no ACK yet" : ", last ACK " + secondsAgo(s.lastAckMs, now);
    return line + " [pid " + std::to_string(s.pid) + "]\n";
}

json programJson(const ProgramView& view) {
    const bool running = view.running();
    const state::ProgramStatus empty;
    // With no status a default one stands in, so the same keys are present for either outcome. It
    // is a local that lives as long as the reference.
    const state::ProgramStatus& s = view.status ? *view.status : empty;
    json out = {{"running", running},
                {"state", running ? json(std::string(state::stateName(s.state, view.kind))) : json("ended")},
                {"why", std::string(state::livenessName(view.liveness))},
                {"liveness", std::string(state::livenessKey(view.liveness))},
                {"pid", view.status ? json(s.pid) : json(nullptr)},
                {"startedAt", timeOrNull(s.startedAtMs)},
                {"renewedAt", timeOrNull(s.renewedAtMs)},
                {"rowsSent", s.rowsSent},
                {"rowsPerSecond", running ? s.rowsPerSecond : 0.0},
                {"lastAck", timeOrNull(s.lastAckMs)}};
    if (view.kind == state::ProgramKind::player) {
        out["picture"] = s.picture.empty() ? json(nullptr) : json(s.picture);
        out["pass"] = s.pass;
        out["row"] = s.row;
        out["pictureName"] = view.libraryName ? json(*view.libraryName) : json(nullptr);
        out["passPicture"] = running ? passPictureJson(s.passPicture) : json(nullptr);
        out["pattern"] = running ? patternJson(s) : json(nullptr);
    } else {
        out["live"] = running && s.live;
        out["inputs"] = s.inputs;
        out["lastNote"] = lastNoteJson(s.lastNote);
        // All dark until a note has set a column.
        out["onTimes"] = s.onTimes.size() == common::kColumns ? s.onTimes : std::vector<int>(common::kColumns, 0);
        out["lineSequence"] = s.lineSequence;
    }
    return out;
}

}  // namespace display_ctl
