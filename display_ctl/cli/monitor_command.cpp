/*
 * Prints a running account of the programs by looking again and again and telling only what is
 * new. runMonitor takes fresh views of the player, the bridge and the programme at each look,
 * hands them to one MonitorView, and then waits for a directory change or a quarter second. The
 * view keeps what it last printed (state texts, line number, times), so the same object must see
 * every look in order. Its private methods build unstamped text; update() and programmeChanges()
 * stamp it before it leaves.
 */
#include "display_ctl/cli/monitor_command.h"

#include <ostream>
#include <thread>

#include "display_ctl/inspect/directory_watch_posix.h"
#include "display_ctl/store/environment.h"
#include "display_ctl/store/local_time_posix.h"
#include "display_ctl/store/file_facts_posix.h"
#include "display_ctl/store/numbers.h"
#include "display_ctl/store/terminal_text.h"
#include "platform/runtime_dir.h"

namespace display_ctl {

namespace {

// The player's progress line comes again at most this often while its state stays.
constexpr std::int64_t kProgressEveryMs = 1000;
// A look at the entries at least this often, whatever inotify says: a
// program killed outright writes nothing, and its entry only grows stale.
constexpr std::chrono::milliseconds kLookEvery{250};

}  // namespace

// Gives the bridge's state line when it changed, then the table lines not printed yet. The new
// ones are found by comparing the bridge's running line number with the one remembered from the
// last look.
std::string MonitorView::bridgeLines(const ProgramView& bridge) {
    std::string text;
    const std::string stateText = "midi_bridge: " + programStateText(bridge);
    if (stateText != bridgeState_) text += stateText + "\n";
    bridgeState_ = stateText;
    // The state text is remembered before this return, so a bridge without a status is reported
    // once and not at every look. The line number stays as it was, ready for the same bridge to
    // come back.
    if (!bridge.status) return text;
    const state::ProgramStatus& s = *bridge.status;
    // A new bridge numbers its lines from 1 again, under a heading of its own.
    if (s.pid != bridgePid_ || s.lineSequence < lineSequence_) {
        bridgePid_ = s.pid;
        headed_ = false;
        // On the monitor's first look the lines already in the entry count as seen, so old ones
        // are not replayed. A bridge that turns up at a later look starts from 0, and all the
        // lines its entry holds are printed.
        lineSequence_ = firstLook_ ? s.lineSequence : 0;
    }
    // Cannot wrap below zero, because the check above has reset a remembered number larger than
    // the current one. For example, 10 remembered, 100 now and 64 lines kept give 90 fresh lines:
    // 26 are reported missed and 64 are shown.
    const std::uint64_t fresh = s.lineSequence - lineSequence_;
    if (fresh > s.lines.size()) {
        text += "(" + std::to_string(fresh - s.lines.size()) + " table lines missed)\n";
    }
    const std::size_t shown = fresh < s.lines.size() ? static_cast<std::size_t>(fresh) : s.lines.size();
    // The newest lines stand at the end of the list, so the loop starts `shown` places before it:
    // 3 fresh lines of 64 are those at 61, 62 and 63.
    for (std::size_t i = s.lines.size() - shown; i < s.lines.size(); ++i) {
        // The columns are named above the first line, and again now and then.
        if (!headed_ || linesSinceHeading_ >= kHeadingEvery) {
            text += std::string(kMidiTableHeading) + "\n";
            headed_ = true;
            linesSinceHeading_ = 0;
        }
        text += s.lines[i] + "\n";
        ++linesSinceHeading_;
    }
    lineSequence_ = s.lineSequence;
    return text;
}

// Prints at once when the state text changes, otherwise once a second while the player runs. A
// player that is not running therefore gets one line and then silence.
std::string MonitorView::playerProgress(const ProgramView& player, std::int64_t nowMs) {
    const std::string stateText = programStateText(player);
    const bool changed = stateText != playerState_;
    const bool due = player.running() && nowMs - lastProgressMs_ >= kProgressEveryMs;
    if (!changed && !due) return {};
    playerState_ = stateText;
    // A line caused by a state change also restarts the second, so a timed line does not follow
    // right behind it.
    lastProgressMs_ = nowMs;
    return programLine(player, nowMs);
}

// While live, the bridge's rows a second and last ACK, once a second.
std::string MonitorView::bridgeProgress(const ProgramView& bridge, std::int64_t nowMs) {
    // running() is asked before the status is dereferenced; this relies on a running view having a
    // status.
    if (!bridge.running() || !bridge.status->live || nowMs - lastBridgeProgressMs_ < kProgressEveryMs) return {};
    lastBridgeProgressMs_ = nowMs;
    return programLine(bridge, nowMs);
}

std::string MonitorView::update(const ProgramView& player, const ProgramView& bridge, std::int64_t nowMs) {
    // The three pieces are joined as they are, so each must end its own line. They change separate
    // fields, so it does not matter in which order C++ evaluates them.
    const std::string text = bridgeLines(bridge) + bridgeProgress(bridge, nowMs) + playerProgress(player, nowMs);
    // Cleared only after bridgeLines() has used it, and even when no bridge was there, which makes
    // a bridge started later count as new.
    firstLook_ = false;
    return stamped(text, nowMs);
}

std::string MonitorView::stamped(const std::string& text, std::int64_t nowMs) const {
    if (text.empty()) return text;
    const std::string stamp = clockText_ ? clockText_(nowMs) + " " : std::string();
    std::string lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A last piece without a line end runs to the end of the text, so `next` moves forward
        // each time and the loop ends. "a\nb" gives two stamped lines, the second still without
        // its line end.
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines += stamp;
        lines.append(text, at, next - at);
        at = next;
    }
    return lines;
}

std::string MonitorView::programmeChanges(const ProgrammeView& programme, std::int64_t nowMs) {
    if (!programme.present && programme.liveness == state::Liveness::absent) return {};
    const std::string line = programmeLine(programme);
    // The whole line is compared, so a change in any part of its wording prints it again.
    if (line == programmeLine_) return {};
    programmeLine_ = line;
    return stamped(line + "\n", nowMs);
}

Parsed<MonitorCommand> parseMonitorArguments(std::span<const std::string> args) {
    MonitorCommand command;
    const OptionSpec options[] = {
        {"--for", "--for needs a number of seconds", [&](const std::string& value) -> OptionProblem {
             std::string problem;
             const auto seconds = parseSeconds(value, problem);
             if (!seconds) return "--for '" + value + "' " + problem;
             command.duration = *seconds;
             return std::nullopt;
         }},
    };
    // The option's lambda writes straight into `command`, so the command is complete only once the
    // reading has succeeded. If --for is given twice, the later value stands.
    auto reading = readOptions(args, options, kFlagsOnly);
    if (!std::holds_alternative<ArgumentsRead>(reading)) return unread<MonitorCommand>(std::move(reading));
    return command;
}

std::string monitorHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] monitor [--for SECONDS]

Follows the running programs until Ctrl+C, each line stamped with the time
(HH:MM:SS.mmm, local time):
  - the MIDI bridge's table lines as it prints them, under a heading that
    names the columns, and how many were missed when more came between two
    looks than its status entry keeps;
  - while the bridge is live, its rows a second and last ACK, once a second;
  - the image player's progress on a line of its own (its state, the
    library picture its pass plays, or the file's path when it is none,
    pass and row, rows a second, the last ACK);
  - each program's state when it changes (waiting for the mode, for the
    port, device gone, line stuck, ended, stopped or hung, not running);
  - the programme's line when it changes (open or closed, the picture of
    its step, paused, overridden), where there is a programme.
The handshake lines are left out. The programs publish their status entries
in the runtime directory: $TESSALINE_RUNTIME_DIR, else /run/tessaline for an
installation, else the state directory.
  --for SECONDS  end by itself after this long
)HELP";
}

int runMonitor(const MonitorCommand& command, const std::filesystem::path& stateDir, const Environment& env) {
    const std::filesystem::path runtimeDir = platform::runtimeDirectoryFor(stateDir);
    std::string reason;
    std::optional<DirectoryWatch> watch = DirectoryWatch::open(runtimeDir, &reason);
    // A failed watch is no reason to stop: the loop below then sleeps between looks instead of
    // waiting for changes.
    if (!watch) env.err << "display_ctl monitor: cannot watch " << reason << "; looking every 250 ms instead\n";
    env.out << "Watching " << runtimeDir.string() << " (Ctrl+C ends)\n" << std::flush;
    // Without --for the end is the latest time the clock can hold, so the loop needs no second
    // condition. The steady clock keeps the duration right when the system time is changed.
    const auto end = command.duration ? std::chrono::steady_clock::now() + *command.duration
                                      : std::chrono::steady_clock::time_point::max();
    MonitorView view(localClockText);
    const LocalCalendar calendar = systemLocalCalendar();
    while (std::chrono::steady_clock::now() < end) {
        // One time serves the whole look, so the age of both status entries and the stamps on the
        // lines agree.
        const std::int64_t now = nowMs();
        const ProgramView player = readPlayerView(stateDir, runtimeDir, now);
        // The status entries are anyone's in the operators' group: their text
        // reaches the terminal with its control bytes written out.
        env.out << terminalSafe(view.update(player, readProgramView(runtimeDir, state::ProgramKind::bridge, now), now))
                << terminalSafe(view.programmeChanges(
                       readProgrammeView(stateDir, runtimeDir, systemCalendarSeconds(), calendar), now))
                << std::flush;
        // The end is tested only between looks, so a run with --for can last about one wait longer
        // than asked.
        if (watch) {
            watch->waitForChange(kLookEvery);
        } else {
            std::this_thread::sleep_for(kLookEvery);
        }
    }
    return kExitSuccess;
}

}  // namespace display_ctl
