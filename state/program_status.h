// The programs' status entries: what bitmap_player and midi_bridge publish in
// the runtime directory (platform/runtime_dir.h) and display_ctl reads, in one
// place for the writer and the readers.
//
// An entry is text, at most 4 KiB: a first line naming the format, then one
// "key=value" line per field; the bridge's table lines come last, oldest first,
// each as "line=<text>". Values never hold a line end (one is replaced by a
// blank). Unknown keys are skipped, so that a newer writer stays readable.
// The entry is renewed every 100 to 250 ms while its program runs, whether or
// not anything changed; a program that ends cleanly marks it ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/entry_reading.h"

namespace state {

inline constexpr std::string_view kPlayerStatusFileName = "bitmap_player.status";
inline constexpr std::string_view kBridgeStatusFileName = "midi_bridge.status";
inline constexpr std::string_view kStatusFormatLine = "tessaline-status 1";
inline constexpr std::size_t kStatusEntryBound = 4096;
// Links are not followed: an entry that is not a regular file reads as absent.
inline constexpr platform::EntryRule kStatusEntryRule{kStatusEntryBound, false};
// The table lines the bridge keeps for display_ctl monitor.
inline constexpr std::size_t kStatusTableLines = 32;
// An entry not renewed for longer than this belongs to no running program.
inline constexpr std::int64_t kStatusFreshnessMs = 1000;

inline std::filesystem::path playerStatusPath(const std::filesystem::path& runtimeDir) {
    return runtimeDir / kPlayerStatusFileName;
}
inline std::filesystem::path bridgeStatusPath(const std::filesystem::path& runtimeDir) {
    return runtimeDir / kBridgeStatusFileName;
}

// What a program is doing. Both programs share the names but the first: the
// bridge says "live" where the player says "sending".
enum class ProgramState {
    sending,         // port open, a row out or its ACK awaited
    waitingForMode,  // the mode file selects the other program
    waitingForPort,  // the last open failed because another holder has the port
    deviceGone,      // the last open failed otherwise, or a hang-up; until an open succeeds
    lineStuck,       // a write or close missed its deadline; until a packet is delivered
    ended,           // the program ended cleanly
};

enum class ProgramKind { player, bridge };

std::string_view stateName(ProgramState state, ProgramKind kind);
std::optional<ProgramState> stateFromName(std::string_view name);

// The picture file a pass of the image player reads, as it was when the pass
// began: a reader tells it from a picture.bmp replaced since by the identity.
struct PassPicture {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t rows = 0;

    friend bool operator==(const PassPicture&, const PassPicture&) = default;
};

struct ProgramStatus {
    ProgramKind kind = ProgramKind::player;
    ProgramState state = ProgramState::waitingForMode;
    std::int64_t pid = 0;
    std::uint64_t processStart = 0;  // kernel clock ticks since boot: tells a reused pid apart
    std::int64_t startedAtMs = 0;    // wall clock, milliseconds since the epoch
    std::int64_t renewedAtMs = 0;
    // Rows: the player's bitmap rows, the bridge's live rows.
    std::uint64_t rowsSent = 0;
    double rowsPerSecond = 0;
    std::int64_t lastAckMs = 0;  // 0: no ACK yet
    // The player. The pass, its picture and the row are what the device has
    // received last: a new pass counts from the delivery of its first row.
    std::string picture;     // the file named on the command line
    std::uint64_t pass = 0;  // 1 for the first pass
    std::int64_t row = -1;   // the row the device received last, top row 0; -1 before the first
    PassPicture passPicture;  // what the pass of `row` reads
    // A user pattern going out: the row of its framed rows the device
    // received last (-1 while none goes out) and its sixteen numbers.
    std::int64_t patternRow = -1;
    std::vector<int> patternNumbers;
    // The bridge.
    bool live = false;
    std::vector<int> inputs;  // the inputs open
    std::string lastNote;     // "NOTE VELOCITY" of the last Note On, empty before one
    std::vector<int> onTimes;  // the live row's 24 on-times as the notes set them
    std::uint64_t lineSequence = 0;  // the number of the newest table line (1 for the first)
    std::vector<std::string> lines;  // the newest table lines, oldest first, at most kStatusTableLines

    friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

// The entry's text, at most kStatusEntryBound bytes: the oldest table lines
// are left out where the whole would not fit.
std::string formatProgramStatus(const ProgramStatus& status);
// nullopt when the text is not a status entry (wrong first line).
std::optional<ProgramStatus> parseProgramStatus(std::string_view text);

// Walks a status entry's text in the entries' format: the format line, then
// "key=value" lines (a line cut off by the bound is no line, a line without
// '=' is skipped). `field(key, value)` answers false to refuse the entry.
// True when the format line was there, no field was refused and a "program"
// line was among them.
template <class Field>
bool readStatusFields(std::string_view text, Field&& field) {
    const auto firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos || text.substr(0, firstEnd) != kStatusFormatLine) return false;
    text.remove_prefix(firstEnd + 1);
    bool named = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        if (!field(key, line.substr(equals + 1))) return false;
        named = named || key == "program";
    }
    return named;
}

// Whether a program runs, and if not, why not. A process that is there but
// renews nothing (stopped by SIGSTOP, or hung) is told from one that is gone.
enum class Liveness { running, absent, ended, hung, gone, pidReused };
std::string_view livenessName(Liveness liveness);
// One word for machines: "running", "absent", "ended", "hung", "gone".
std::string_view livenessKey(Liveness liveness);

// The decision, from the entry read (nullopt: absent or unreadable), the time
// now and what the system says about its pid.
struct ProcessSeen {
    bool gone = false;
    std::optional<std::uint64_t> startTime;  // nullopt where the system does not show it
};
Liveness judgeLiveness(const std::optional<ProgramStatus>& status, std::int64_t nowMs, const ProcessSeen& process);

// Reads a status entry by its rule: absent when missing, not a regular file,
// unreadable or not a status entry.
std::optional<ProgramStatus> programStatusOf(const platform::EntryReading& reading);

}  // namespace state
