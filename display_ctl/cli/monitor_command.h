// `display_ctl monitor`: a live view of the running programs in the terminal.
// The bridge's table lines as it prints them (saying how many were missed
// between two looks), and the player's progress on a line of its own, without
// the handshake lines. It follows the status entries in the runtime directory
// (inotify, with a look at least every quarter second) until Ctrl+C.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "display_ctl/cli/option_reader.h"
#include "display_ctl/inspect/program_view.h"
#include "display_ctl/inspect/programme_view.h"

namespace display_ctl {

struct Environment;

struct MonitorCommand {
    std::optional<std::chrono::milliseconds> duration;  // --for SECONDS: end by itself
};

Parsed<MonitorCommand> parseMonitorArguments(std::span<const std::string> args);
std::string monitorHelpText();
int runMonitor(const MonitorCommand& command, const std::filesystem::path& stateDir, const Environment& env);

// The heading of the bridge's table lines, column over column.
inline constexpr std::string_view kMidiTableHeading =
    "  In | Bytes    | Message          | Channel    | Data         | Data";

// What the monitor prints at each look, from what it printed before (pure but
// for `clockText`, which makes each line's time stamp from ms since the epoch).
class MonitorView {
public:
    explicit MonitorView(std::function<std::string(std::int64_t)> clockText) : clockText_(std::move(clockText)) {}

    // The text to print for this look at both programs at `nowMs`: every line
    // stamped with the time of the look.
    std::string update(const ProgramView& player, const ProgramView& bridge, std::int64_t nowMs);
    // The programme's line when it changed (open, closed, the picture, the
    // passes left, paused, overridden, the runner gone); nothing where there
    // is neither a programme nor its runner.
    std::string programmeChanges(const ProgrammeView& programme, std::int64_t nowMs);

    // The table's heading comes again after this many table lines.
    static constexpr std::uint64_t kHeadingEvery = 40;

private:
    std::string bridgeLines(const ProgramView& bridge);
    std::string playerProgress(const ProgramView& player, std::int64_t nowMs);
    std::string bridgeProgress(const ProgramView& bridge, std::int64_t nowMs);
    // Every line of `text` stamped with the time of the look.
    std::string stamped(const std::string& text, std::int64_t nowMs) const;

    std::function<std::string(std::int64_t)> clockText_;
    std::uint64_t linesSinceHeading_ = 0;
    bool headed_ = false;
    std::int64_t lastBridgeProgressMs_ = 0;

    bool firstLook_ = true;
    std::string programmeLine_;
    std::int64_t bridgePid_ = 0;
    std::uint64_t lineSequence_ = 0;
    std::string playerState_;
    std::string bridgeState_;
    std::int64_t lastProgressMs_ = 0;
};

}  // namespace display_ctl
