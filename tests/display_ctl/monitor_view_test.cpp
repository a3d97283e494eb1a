// display_ctl monitor's view, pure: each line stamped with the look's time,
// the MIDI table under its heading, the bridge's rows a second while live,
// and the player's pass named by its library picture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display_ctl/cli/monitor_command.h"

namespace display_ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds program views by hand, passes them with a chosen time to MonitorView::update and checks
// the text it returns. A MonitorView remembers what it showed in earlier calls, namely the last
// table line, the bridge it came from and the time of the last rate line, so the order of updates
// within a test is part of what is tested. Times are offsets from this constant, which keeps the
// stamps short and the results independent of the real clock.
constexpr std::int64_t kNow = 1700000005000;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    // Each line, the last included, must end in a newline, since the next search starts one past
    // the newline found. "a\n\nb\n" gives "a", "" and "b"; empty text gives no lines.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// `lines` is the number of the newest table line, not how many are kept: the status holds at most
// kStatusTableLines of them.
ProgramView bridgeView(bool live, std::uint64_t lines, std::int64_t renewed = kNow) {
    ProgramView view;
    view.kind = state::ProgramKind::bridge;
    view.liveness = state::Liveness::running;
    state::ProgramStatus s;
    s.kind = state::ProgramKind::bridge;
    s.state = live ? state::ProgramState::sending : state::ProgramState::waitingForMode;
    s.pid = 77;
    s.renewedAtMs = renewed;
    s.live = live;
    s.rowsSent = 420;
    s.rowsPerSecond = 19.5;
    s.lastAckMs = renewed - 20;
    s.lineSequence = lines;
    // The newest lines the entry keeps, oldest first.
    const std::uint64_t oldest = lines > state::kStatusTableLines ? lines - state::kStatusTableLines + 1 : 1;
    // With more lines than fit, this runs from lines - kStatusTableLines + 1 to `lines`, exactly
    // kStatusTableLines entries; with 0 it adds none.
    for (std::uint64_t i = oldest; i <= lines; ++i) {
        // The velocity repeats the line's sequence number, so a test can tell from the output
        // which lines were shown.
        s.lines.push_back("   0 | 90 3C 64 | Note On          | Channel  1 | Pitch     60 | Velocity " + std::to_string(i));
    }
    view.status = s;
    return view;
}

ProgramView absentPlayer() { return ProgramView{}; }

std::string stamp(std::int64_t ms) { return "T" + std::to_string(ms - kNow); }

TEST(MonitorView, EveryLineCarriesTheTimeOfItsLook) {
    MonitorView view(stamp);
    const std::string text = view.update(absentPlayer(), bridgeView(false, 0), kNow + 7);
    const auto lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    // The space after T7 matters: without it a stamp such as T70 would pass too.
    for (const std::string& line : lines) EXPECT_THAT(line, ::testing::StartsWith("T7 ")) << text;
}

TEST(MonitorView, TheTableComesUnderItsHeadingAgainForANewBridgeAndEveryFortyLines) {
    MonitorView view(stamp);
    view.update(absentPlayer(), bridgeView(false, 0), kNow);  // the first look shows no old lines
    const auto first = linesOf(view.update(absentPlayer(), bridgeView(false, 2), kNow + 100));
    ASSERT_GE(first.size(), 3U);
    EXPECT_EQ(first[0], "T100 " + std::string(kMidiTableHeading));
    EXPECT_THAT(first[1], HasSubstr("Velocity 1"));
    EXPECT_THAT(first[2], HasSubstr("Velocity 2"));
    // More lines of the same bridge: no heading until forty have gone by.
    const std::string more = view.update(absentPlayer(), bridgeView(false, 3), kNow + 200);
    // The heading is recognised by this one word, so the check means something only while
    // kMidiTableHeading contains it.
    EXPECT_THAT(more, Not(HasSubstr("Message"))) << more;

    // Forty lines more: the heading comes once, before the forty-first line.
    std::string longRun;
    for (std::uint64_t n = 4; n <= 3 + MonitorView::kHeadingEvery; ++n) {
        longRun += view.update(absentPlayer(), bridgeView(false, n), kNow + 1000);
    }
    const auto lines = linesOf(longRun);
    EXPECT_EQ(std::ranges::count(lines, "T1000 " + std::string(kMidiTableHeading)), 1) << longRun;
    const auto heading = std::ranges::find(lines, "T1000 " + std::string(kMidiTableHeading));
    ASSERT_NE(heading, lines.end());
    EXPECT_THAT(*(heading + 1), HasSubstr("Velocity 41"));

    // A new bridge (another pid) starts under a heading of its own.
    ProgramView another = bridgeView(false, 1);
    // The line number also falls back from 43 to 1, as it does when a bridge starts afresh.
    another.status->pid = 78;
    const auto restarted = linesOf(view.update(absentPlayer(), another, kNow + 2000));
    ASSERT_GE(restarted.size(), 2U);
    EXPECT_EQ(restarted[restarted.size() - 2], "T2000 " + std::string(kMidiTableHeading));
}

TEST(MonitorView, ALiveBridgeShowsItsRowsASecondOnceASecond) {
    MonitorView view(stamp);
    const std::string first = view.update(absentPlayer(), bridgeView(true, 0), kNow);
    EXPECT_THAT(first, HasSubstr("420 rows sent (19.5 a second)")) << first;
    const std::string soon = view.update(absentPlayer(), bridgeView(true, 0, kNow + 300), kNow + 300);
    EXPECT_THAT(soon, Not(HasSubstr("rows sent"))) << soon;
    // Exactly 1000 ms after the first rate line is enough for the next; the look at 300 ms printed
    // none and did not restart the wait.
    const std::string later = view.update(absentPlayer(), bridgeView(true, 0, kNow + 1000), kNow + 1000);
    EXPECT_THAT(later, HasSubstr("(19.5 a second)")) << later;
    // Not live: no rate line.
    MonitorView holding(stamp);
    // A fresh view has printed no rate yet, so its silence comes from the bridge not being live
    // and not from the one-second limit.
    EXPECT_THAT(holding.update(absentPlayer(), bridgeView(false, 0), kNow), Not(HasSubstr("rows sent")));
}

TEST(MonitorView, ThePlayersPassIsNamedByItsLibraryPicture) {
    ProgramView player;
    player.kind = state::ProgramKind::player;
    player.liveness = state::Liveness::running;
    state::ProgramStatus s;
    s.kind = state::ProgramKind::player;
    s.state = state::ProgramState::sending;
    s.renewedAtMs = kNow;
    s.picture = "/var/lib/tessaline/picture.bmp";
    s.pass = 2;
    s.row = 6;
    // The 1 and 2 are the device and inode that the lookup below matches, and the 12 is the row
    // total. With `row` 6 counted from zero, the text says "row 7 of 12".
    s.passPicture = {"/var/lib/tessaline/picture.bmp", 1, 2, 3, 4, 12};
    player.status = s;
    // Has to run before update, because it puts the library name into the view; the lookup goes by
    // device and inode, not by path.
    nameLibraryPicture(player, [](std::uint64_t device, std::uint64_t inode) -> std::optional<std::string> {
        if (device == 1 && inode == 2) return "tree";
        return std::nullopt;
    });
    MonitorView view(stamp);
    const std::string text = view.update(player, bridgeView(false, 0), kNow);
    EXPECT_THAT(text, HasSubstr("bitmap_player: sending, picture tree, pass 2, row 7 of 12")) << text;
    EXPECT_THAT(text, Not(HasSubstr("/var/lib"))) << text;
}

}  // namespace
}  // namespace display_ctl
