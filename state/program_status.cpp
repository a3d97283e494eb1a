/*
 * Converts a program's status to and from a text entry of "key=value" lines, and judges from such
 * an entry whether the program still runs. formatProgramStatus() writes the format line, the
 * fields and as many recent `lines` as fit; parseProgramStatus() reads that text back through
 * readField(). A reader goes from programStatusOf() to judgeLiveness(), which treats an unreadable
 * entry as an absent one. The keys in fieldsText() and readField() must stay in step, because an
 * unknown key is skipped without an error.
 */
#include "state/program_status.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace state {

namespace {

struct StateNaming {
    ProgramState state;
    std::string_view name;
};
// Searched in both directions, by state and by name. stateName() answers for waitingForMode before
// it reaches this table, so the plain "waiting for mode" serves only stateFromName().
constexpr StateNaming kStateNames[] = {
    {ProgramState::sending, "sending"},
    {ProgramState::waitingForMode, "waiting for mode"},
    {ProgramState::waitingForPort, "waiting for the port"},
    {ProgramState::deviceGone, "device gone"},
    {ProgramState::lineStuck, "line stuck"},
    {ProgramState::ended, "ended"},
};

// A line break inside a value would end its field early and let the remainder be read as another
// one. One character replaces one character, so the length stays the same; formatProgramStatus()
// relies on that when it measures a line before cleaning it.
std::string oneLine(std::string_view text) {
    std::string line(text);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return line;
}

// Succeeds only when the number takes up the whole text: "12" reads, while "", "12x" and a number
// too large for T fail. "12x" still stores 12 in `value`, so callers must go by the result.
template <typename T>
bool readNumber(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// {3, 7} becomes "3 7", the form splitNumbers() reads back; an empty list becomes an empty value.
std::string joinNumbers(const std::vector<int>& numbers) {
    std::string text;
    for (const int number : numbers) text += (text.empty() ? "" : " ") + std::to_string(number);
    return text;
}

// Pieces that are no number are dropped rather than failing the field: "3  x 7" gives {3, 7}, the
// empty piece between the two blanks being dropped as well.
std::vector<int> splitNumbers(std::string_view text) {
    std::vector<int> numbers;
    while (!text.empty()) {
        const auto space = text.find(' ');
        int value = 0;
        if (readNumber(text.substr(0, space), value)) numbers.push_back(value);
        // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // not end.
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return numbers;
}

// Keeps one decimal, so a rate of 12.34 is written as 12.3 and comes back as 12.3. A longer text
// than the buffer holds is cut by snprintf().
std::string rateText(double rowsPerSecond) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", rowsPerSecond);
    return buffer;
}

// Writes everything except `lines`, which formatProgramStatus() adds in the space left over. The
// format line has to come first, since parseProgramStatus() compares it before reading on; the
// fields after it may be read in any order.
std::string fieldsText(const ProgramStatus& s) {
    std::string text(kStatusFormatLine);
    text += '\n';
    const auto field = [&text](std::string_view key, const std::string& value) {
        text += key;
        text += '=';
        text += oneLine(value);
        text += '\n';
    };
    field("program", s.kind == ProgramKind::player ? "bitmap_player" : "midi_bridge");
    field("state", std::string(stateName(s.state, s.kind)));
    field("pid", std::to_string(s.pid));
    field("processStart", std::to_string(s.processStart));
    field("startedAt", std::to_string(s.startedAtMs));
    field("renewedAt", std::to_string(s.renewedAtMs));
    field("rowsSent", std::to_string(s.rowsSent));
    field("rowsPerSecond", rateText(s.rowsPerSecond));
    field("lastAck", std::to_string(s.lastAckMs));
    // Only the fields of the program's own kind are written; after reading, those of the other
    // kind keep their defaults.
    if (s.kind == ProgramKind::player) {
        field("picture", s.picture);
        field("pass", std::to_string(s.pass));
        field("row", std::to_string(s.row));
        field("passPicture", s.passPicture.path);
        field("passDevice", std::to_string(s.passPicture.device));
        field("passInode", std::to_string(s.passPicture.inode));
        field("passSize", std::to_string(s.passPicture.size));
        field("passModified", std::to_string(s.passPicture.modifiedNs));
        field("passRows", std::to_string(s.passPicture.rows));
        field("patternRow", std::to_string(s.patternRow));
        field("patternNumbers", joinNumbers(s.patternNumbers));
    } else {
        field("live", s.live ? "1" : "0");
        field("inputs", joinNumbers(s.inputs));
        field("lastNote", s.lastNote);
        field("onTimes", joinNumbers(s.onTimes));
        field("lineSequence", std::to_string(s.lineSequence));
    }
    return text;
}

// One "key=value" line into `s`; false for a value that does not read.
bool readField(std::string_view key, std::string_view value, ProgramStatus& s) {
    if (key == "program") {
        if (value != "bitmap_player" && value != "midi_bridge") return false;
        s.kind = value == "bitmap_player" ? ProgramKind::player : ProgramKind::bridge;
        return true;
    }
    if (key == "state") {
        // An unknown name leaves s.state alone and fails the field, which makes
        // parseProgramStatus() refuse the whole entry.
        const auto state = stateFromName(value);
        if (state) s.state = *state;
        return state.has_value();
    }
    if (key == "pid") return readNumber(value, s.pid);
    if (key == "processStart") return readNumber(value, s.processStart);
    if (key == "startedAt") return readNumber(value, s.startedAtMs);
    if (key == "renewedAt") return readNumber(value, s.renewedAtMs);
    if (key == "rowsSent") return readNumber(value, s.rowsSent);
    if (key == "rowsPerSecond") return readNumber(value, s.rowsPerSecond);
    if (key == "lastAck") return readNumber(value, s.lastAckMs);
    if (key == "pass") return readNumber(value, s.pass);
    if (key == "row") return readNumber(value, s.row);
    if (key == "lineSequence") return readNumber(value, s.lineSequence);
    if (key == "passDevice") return readNumber(value, s.passPicture.device);
    if (key == "passInode") return readNumber(value, s.passPicture.inode);
    if (key == "passSize") return readNumber(value, s.passPicture.size);
    if (key == "passModified") return readNumber(value, s.passPicture.modifiedNs);
    if (key == "passRows") return readNumber(value, s.passPicture.rows);
    if (key == "patternRow") return readNumber(value, s.patternRow);
    if (key == "passPicture") {
        s.passPicture.path = std::string(value);
        return true;
    }
    if (key == "patternNumbers") {
        s.patternNumbers = splitNumbers(value);
        return true;
    }
    // The remaining keys cannot fail. A `live` other than "1" reads as false, and bad numbers in a
    // list are dropped.
    if (key == "picture") {
        s.picture = std::string(value);
    } else if (key == "live") {
        s.live = value == "1";
    } else if (key == "inputs") {
        s.inputs = splitNumbers(value);
    } else if (key == "lastNote") {
        s.lastNote = std::string(value);
    } else if (key == "onTimes") {
        s.onTimes = splitNumbers(value);
    } else if (key == "line") {
        // Repeated "line" keys add up in order; with the other keys a later value replaces the
        // earlier one.
        s.lines.emplace_back(value);
    }
    // Also reached for an unknown key, so an entry with additional fields can still be read.
    return true;
}

}  // namespace

// Two states are worded by kind: a sending bridge is "live", and waiting names mode 1 for the
// bridge and mode 0 for the player. These cases must come before the table search, which would
// return the general wording.
std::string_view stateName(ProgramState state, ProgramKind kind) {
    if (state == ProgramState::sending && kind == ProgramKind::bridge) return "live";
    if (state == ProgramState::waitingForMode) return kind == ProgramKind::bridge ? "waiting for mode 1" : "waiting for mode 0";
    for (const auto& naming : kStateNames) {
        if (naming.state == state) return naming.name;
    }
    return "ended";
}

// Takes back the names stateName() gives for either kind. The kind is lost here ("live" is simply
// `sending`), so it has to come from the "program" field.
std::optional<ProgramState> stateFromName(std::string_view name) {
    if (name == "live") return ProgramState::sending;
    if (name == "waiting for mode 0" || name == "waiting for mode 1") return ProgramState::waitingForMode;
    for (const auto& naming : kStateNames) {
        if (naming.name == name) return naming.state;
    }
    return std::nullopt;
}

std::string formatProgramStatus(const ProgramStatus& status) {
    std::string text = fieldsText(status);
    // The newest lines that fit, kept in their order.
    std::size_t room = kStatusEntryBound > text.size() ? kStatusEntryBound - text.size() : 0;
    // Walks back from the newest line until the room or the line limit is used up. A line of 10
    // characters costs 16 bytes with its "line=" and line break; with 40 bytes of room two such
    // lines fit and the third ends the walk.
    std::size_t first = status.lines.size();
    while (first > 0 && status.lines.size() - first < kStatusTableLines) {
        const std::size_t size = std::string_view("line=\n").size() + status.lines[first - 1].size();
        // Stops at the first line that does not fit instead of trying older, shorter ones, so the
        // kept lines follow one another without a gap.
        if (size > room) break;
        room -= size;
        --first;
    }
    for (std::size_t i = first; i < status.lines.size(); ++i) text += "line=" + oneLine(status.lines[i]) + "\n";
    // The lines were measured to fit, so this cuts only when the fields alone exceed the bound. A
    // field cut in the middle has lost its line break, and parseProgramStatus() ignores it.
    return text.substr(0, kStatusEntryBound);
}

std::optional<ProgramStatus> parseProgramStatus(std::string_view text) {
    const auto firstEnd = text.find('\n');
    // The second test refuses a format line without a line break, where firstEnd + 1 below would
    // wrap to 0.
    if (text.substr(0, firstEnd) != kStatusFormatLine || firstEnd == std::string_view::npos) return std::nullopt;
    text.remove_prefix(firstEnd + 1);
    ProgramStatus status;
    bool named = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A line cut off by the bound is no line.
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Split at the first '=', so "line=a=b" has the value "a=b".
        const auto equals = line.find('=');
        // A line without '=' is passed over, whereas a known key with an unreadable value rejects
        // the entry.
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        if (!readField(key, line.substr(equals + 1), status)) return std::nullopt;
        named = named || key == "program";
    }
    // Without a "program" field the kind would be a mere default, so such an entry is refused.
    if (!named) return std::nullopt;
    // The text may hold more lines than formatProgramStatus() writes; the oldest are dropped.
    if (status.lines.size() > kStatusTableLines) {
        status.lines.erase(status.lines.begin(),
                           status.lines.end() - static_cast<std::ptrdiff_t>(kStatusTableLines));
    }
    return status;
}

std::string_view livenessName(Liveness liveness) {
    switch (liveness) {
        case Liveness::running: return "running";
        case Liveness::absent: return "no status entry";
        case Liveness::ended: return "ended";
        case Liveness::hung: return "stopped or hung: its process renews nothing";
        case Liveness::gone: return "process gone";
        case Liveness::pidReused: return "process gone (its id now belongs to another)";
    }
    return "unknown";
}

// A shorter key than livenessName() gives: a reused process id shares "gone" with a vanished
// process, so the two cannot be told apart by key.
std::string_view livenessKey(Liveness liveness) {
    switch (liveness) {
        case Liveness::running: return "running";
        case Liveness::absent: return "absent";
        case Liveness::ended: return "ended";
        case Liveness::hung: return "hung";
        case Liveness::gone:
        case Liveness::pidReused: return "gone";
    }
    return "absent";
}

// The first test that applies decides, so their order matters. A program that recorded its own end
// is `ended` even though its process is gone too, and the age of the entry counts only once the
// process has passed the tests before it.
Liveness judgeLiveness(const std::optional<ProgramStatus>& status, std::int64_t nowMs, const ProcessSeen& process) {
    if (!status) return Liveness::absent;
    if (status->state == ProgramState::ended) return Liveness::ended;
    if (process.gone) return Liveness::gone;
    // Where the system shows start times, the entry's must be its process's:
    // a different one (or none, as a forged entry naming pid 1 may have) is
    // another process that has that id.
    if (process.startTime && *process.startTime != status->processStart) {
        return Liveness::pidReused;
    }
    // The process is there but renews nothing: stopped (SIGSTOP) or hung.
    if (nowMs - status->renewedAtMs > kStatusFreshnessMs) return Liveness::hung;
    // An entry exactly kStatusFreshnessMs old still counts as running.
    return Liveness::running;
}

// An entry that is missing, too big, not regular or cannot be opened gives nullopt, just as
// unreadable text does; judgeLiveness() then answers `absent`.
std::optional<ProgramStatus> programStatusOf(const platform::EntryReading& reading) {
    if (reading.state != platform::EntryState::ok) return std::nullopt;
    return parseProgramStatus(reading.bytes);
}

}  // namespace state
