// The programme's runner in-process, on its own clocks, against a state
// directory with a library and a stand-in for the image player's status
// entry: the operator's mode and picture hold until the programme's next
// change of that kind, a missing picture is skipped with one line per episode,
// a programme file that turns bad is reported once while the last good one
// goes on, and a runner started again goes on where the last one was.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "display_ctl/cli/monitor_command.h"
#include "display_ctl/cli/programme_runner.h"
#include "display_ctl/inspect/program_view.h"
#include "display_ctl/inspect/programme_view.h"
#include "display_ctl/pictures/bitmap_file.h"
#include "display_ctl/store/local_time_posix.h"
#include "display_ctl/store/picture_library.h"
#include "platform/entry_reading.h"
#include "state/program_status.h"
#include "tests/display_ctl/local_zone.h"
#include "tests/support/player_entry.h"
#include "tests/support/temp_state_dir.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;

// Drives a real ProgrammeRunner tick by tick in a temporary state directory and checks what it
// leaves there: the mode, the picture being played, the status entry and its messages. The fixture
// stands in for everything around the runner. It writes the programme and the player's entry, and
// it moves two clocks by hand, so no test waits for real time. A change to a file or to the pass
// number has no effect until the next tick, which is why the tests change something first, then
// tick, then look.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

class Runner : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        fs::create_directory(dir.file("pictures"));
        for (const char* name : {"a", "b", "c"}) addPicture(name);
        setPass(10);
    }

    // Pictures of equally long names differ only in their lit pixel: a, b and c all have 3 rows,
    // with column 97 % 24 = 1, then 2, then 3 lit. playing() needs that difference to tell them
    // apart. The name must not be empty, as its first character is read.
    void addPicture(const std::string& name) {
        pictures::Picture picture{static_cast<int>(name.size()) + 2};
        picture.setLit(0, static_cast<int>(name.front()) % pictures::kColumns, true);
        const auto bytes = pictures::bitmapFileBytes(picture);
        ASSERT_TRUE(dir.writeFile("pictures/" + name + ".bmp", std::string(bytes.begin(), bytes.end())));
    }

    // The image player's entry, as if it ran in this process at pass `pass`.
    void setPass(std::uint64_t pass) {
        state::ProgramStatus entry = test_support::playerEntryOfThisProcess();
        entry.pass = pass;
        ASSERT_TRUE(dir.writeFile(state::kPlayerStatusFileName, state::formatProgramStatus(entry)));
        // This is reached only once the entry is written, since a failed ASSERT_TRUE leaves the
        // method, so passBegins counts on from the number the file holds.
        pass_ = pass;
    }
    void passBegins() { setPass(pass_ + 1); }

    void startRunner(const std::string& programme) {
        // The programme has to be there before the start: without it start returns nothing, as the
        // last test checks.
        ASSERT_TRUE(dir.writeFile("programme.txt", programme));
        runner = ProgrammeRunner::start(dir.path(), dir.path(), systemLocalCalendar(), err);
        ASSERT_TRUE(runner) << err.str();
    }

    // Both clocks move before the runner looks. The wall clock takes whole seconds only, so the
    // default 100 ms adds nothing to it while 1000 ms adds one second; that keeps the expected
    // time stamps on round values.
    void tick(std::int64_t advanceMs = 100) {
        steadyMs += advanceMs;
        wall += advanceMs / 1000;
        runner->tick(wall, steadyMs);
    }

    // Which library picture picture.bmp is.
    std::string playing() {
        for (const LibraryEntry& entry : listLibrary(dir.path()).entries) {
            if (entry.playing) return entry.name;
        }
        return "(none)";
    }
    std::string mode() { return dir.readFile("mode.txt").value_or("(none)"); }

    // The expected time stamps end in +00:00, which holds only while this zone is in force.
    LocalZone zone{"UTC0"};
    TempStateDir dir;
    std::ostringstream err;
    // Declared after dir and err, so it is destroyed before them; it keeps writing to both while
    // it ticks.
    std::optional<ProgrammeRunner> runner;
    std::uint64_t pass_ = 0;
    std::int64_t wall = 1'797'580'800;  // 2026-12-18 (a Friday) 08:00 UTC
    // Unrelated to the wall clock's value: lengths of steps are measured here, opening hours on
    // the wall clock.
    std::int64_t steadyMs = 1'000'000;
};

TEST_F(Runner, StepsInTurnAndTheStatusEntrySaysSo) {
    startRunner("show a 2 passes\nshow b 1 s\n");
    tick();
    EXPECT_EQ(mode(), "0\n");
    EXPECT_EQ(playing(), "a");
    // The player was at pass 10 when a was put in place, so passes 11 and 12 are a's. When 12
    // begins, b is already set up to follow it.
    passBegins();
    tick();
    EXPECT_EQ(runner->status().passesLeft, 1);
    passBegins();
    tick();
    EXPECT_EQ(playing(), "b");
    tick(1000);
    EXPECT_EQ(playing(), "a");
    const auto entry = parseProgrammeStatus(dir.readFile("programme.status").value_or(""));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->picture, "a");
    // The turn of a has just begun again after b's second, so both of its passes are still to
    // come.
    EXPECT_EQ(entry->passesLeft, 2);
    EXPECT_TRUE(entry->open);
    EXPECT_FALSE(entry->ended);
    const ProgrammeView view = readProgrammeView(dir.path(), dir.path(), wall, systemLocalCalendar());
    EXPECT_TRUE(view.running());
    EXPECT_EQ(programmeProgramJson(view)["picture"], "a");
    runner->end();
    EXPECT_TRUE(parseProgrammeStatus(dir.readFile("programme.status").value_or(""))->ended);
}

TEST_F(Runner, TheOperatorsModeHoldsUntilTheNextOpeningOrClosing) {
    startRunner("hours mon-sun 09:00-10:00\nshow a 1 pass\n");
    tick();
    EXPECT_EQ(mode(), "2\n");
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));  // someone opens early
    tick();
    tick();
    EXPECT_EQ(mode(), "0\n");
    EXPECT_TRUE(runner->status().modeOverridden);
    EXPECT_EQ(runner->status().modeOverriddenUntil, "2026-12-18T09:00:00+00:00");
    // The three ticks before this one added nothing to the wall clock, so an hour from 08:00:00
    // lands exactly on 09:00:00.
    tick(3600 * 1000);  // 09:00: the programme's opening
    EXPECT_EQ(mode(), "0\n");
    // The mode was 0 before the opening as well, so it is the cleared flag that shows the
    // programme has taken over again.
    EXPECT_FALSE(runner->status().modeOverridden);
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));  // live, for a while
    tick();
    EXPECT_EQ(mode(), "1\n");
    EXPECT_TRUE(runner->status().modeOverridden);
    tick(3600 * 1000);  // 10:00: closing
    EXPECT_EQ(mode(), "2\n");
    EXPECT_FALSE(runner->status().modeOverridden);
}

TEST_F(Runner, TheOperatorsPictureHoldsUntilTheNextStep) {
    startRunner("show a 10 s\nshow b 1 pass\n");
    tick();
    EXPECT_EQ(playing(), "a");
    ASSERT_TRUE(playPicture(dir.path(), "c").ok());
    tick(1000);
    // A new pass neither ends a step measured in seconds nor brings a back over the operator's c.
    passBegins();
    tick(1000);
    EXPECT_EQ(playing(), "c");
    EXPECT_TRUE(runner->status().pictureOverridden);
    EXPECT_EQ(runner->status().pictureOverriddenUntil, "2026-12-18T08:00:10+00:00");
    // 1000 + 1000 + 8000 ms make up a's ten seconds, counted from the tick that played it and not
    // from the operator's change.
    tick(8000);  // a's ten seconds are up
    EXPECT_EQ(playing(), "b");
    EXPECT_FALSE(runner->status().pictureOverridden);
}

TEST_F(Runner, AMissingPictureIsSkippedWithOneLinePerEpisode) {
    startRunner("show a 1 pass\nshow gone 1 pass\nshow b 1 pass\n");
    tick();
    // Each turn goes from a past the missing picture to b, then back to a, so the gap is met twice
    // and still gives one message.
    for (int turn = 0; turn < 2; ++turn) {
        passBegins();
        tick();
        EXPECT_EQ(playing(), "b");
        passBegins();
        tick();
        EXPECT_EQ(playing(), "a");
    }
    EXPECT_EQ(count(err.str(), "no picture 'gone'"), 1U) << err.str();
    addPicture("gone");
    passBegins();
    tick();
    EXPECT_EQ(playing(), "gone");
}

TEST_F(Runner, AProgrammeThatTurnsBadIsReportedOnceAndTheLastGoodGoesOn) {
    startRunner("show a 1 pass\nshow b 1 pass\n");
    tick();
    ASSERT_TRUE(dir.writeFile("programme.txt", "show a 1 pass\nshow b one pass\n"));
    // The old steps keep alternating: b, a, b after three passes, which is why b is playing below.
    for (int turn = 0; turn < 3; ++turn) {
        passBegins();
        tick();
    }
    EXPECT_EQ(playing(), "b");
    EXPECT_EQ(count(err.str(), (dir.file("programme.txt").string() + ":2: 'one' is no count above 0")), 1U)
        << err.str();
    EXPECT_EQ(count(err.str(), "the last good programme goes on"), 1U);
    // Mended, with other steps: they start from the top.
    ASSERT_TRUE(dir.writeFile("programme.txt", "show c 1 pass\nshow a 1 pass\n"));
    // No pass begins here: changed steps take effect at the very next tick, without waiting for
    // the current one to finish.
    tick();
    EXPECT_EQ(playing(), "c");
}

TEST_F(Runner, StartedAgainItGoesOnWhereItWas) {
    startRunner("show a 3 passes\nshow b 1 pass\n");
    tick();
    passBegins();
    tick();
    runner->end();
    runner.reset();
    // The pass number falls from 11 to 1, so the two passes left must come from the saved count of
    // passes, not from the player's old number.
    setPass(1);  // the player started again too
    runner = ProgrammeRunner::start(dir.path(), dir.path(), systemLocalCalendar(), err);
    ASSERT_TRUE(runner);
    tick();
    EXPECT_EQ(playing(), "a");
    EXPECT_EQ(runner->status().passesLeft, 2);
    passBegins();
    tick();
    passBegins();
    tick();
    EXPECT_EQ(playing(), "b");
}

TEST_F(Runner, PausedTheStepsStandStill) {
    startRunner("show a 1 pass\nshow b 1 pass\n");
    tick();
    // The pause is a file in the state directory that the runner notices at its next tick;
    // removing it lifts the pause in the same way.
    ASSERT_TRUE(dir.writeFile("programme.paused", "paused\n"));
    passBegins();
    tick();
    EXPECT_EQ(playing(), "a");
    EXPECT_TRUE(runner->status().paused);
    ASSERT_TRUE(dir.remove("programme.paused"));
    passBegins();
    tick();
    EXPECT_EQ(playing(), "b");
}

TEST_F(Runner, StatusAndMonitorSayWhereTheProgrammeIs) {
    MonitorView monitor{nullptr};  // lines without their time stamp
    const auto look = [&] {
        return monitor.programmeChanges(readProgrammeView(dir.path(), dir.path(), wall, systemLocalCalendar()), 0);
    };
    EXPECT_EQ(look(), "");  // neither a programme nor its runner
    startRunner("hours mon-sun 08:00-09:00\nshow a 2 passes\nshow b 1 pass\n");
    tick();
    EXPECT_EQ(look(), "programme: open, a (2 passes left), closes 2026-12-18T09:00:00+00:00\n");
    // The monitor remembers what it last reported, so a second look with nothing changed gives an
    // empty text.
    EXPECT_EQ(look(), "");
    passBegins();
    tick();
    ASSERT_TRUE(playPicture(dir.path(), "c").ok());
    tick();
    // The line and the JSON below go on naming a, the programme's own step, although c is the
    // picture in place; only the override mark tells of it.
    EXPECT_EQ(look(), "programme: open, a (1 pass left), picture overridden, closes 2026-12-18T09:00:00+00:00\n");
    const nlohmann::json programs = programmeProgramJson(readProgrammeView(dir.path(), dir.path(), wall, systemLocalCalendar()));
    EXPECT_EQ(programs, (nlohmann::json{{"running", true}, {"open", true}, {"paused", false}, {"overridden", true},
                                        {"picture", "a"}, {"nextChange", "2026-12-18T09:00:00+00:00"}}));
    runner->end();
    EXPECT_EQ(look(), "programme: not running (ended)\n");
}

TEST_F(Runner, NoProgrammeOrABadOneDoesNotStart) {
    EXPECT_FALSE(ProgrammeRunner::start(dir.path(), dir.path(), systemLocalCalendar(), err));
    EXPECT_NE(err.str().find("no programme to run"), std::string::npos);
    ASSERT_TRUE(dir.writeFile("programme.txt", "hours someday 10:00-11:00\n"));
    EXPECT_FALSE(ProgrammeRunner::start(dir.path(), dir.path(), systemLocalCalendar(), err));
    EXPECT_NE(err.str().find("programme.txt:1: 'someday' is no day"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace display_ctl
