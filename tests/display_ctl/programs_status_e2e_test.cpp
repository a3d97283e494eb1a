// What `display_ctl status --json` says about the running programs, end to
// end: the real bitmap_player and midi_bridge against the display simulator,
// each one driven into every state it publishes (playing, the other mode, a
// port held by another program, a line held off, an unplugged device, the
// program ended or killed), and the status (and the console's view, which
// feeds its "Now showing" strip) following within about a second.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>

#include "display_ctl/console/console_events.h"
#include "display_ctl/store/environment.h"
#include "display_ctl/inspect/status.h"
#include "platform/runtime_dir.h"
#include "platform/unique_descriptor_posix.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/midi_fifo_writer.h"
#include "tests/support/player_e2e.h"

namespace player_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The entry is renewed every 150 ms and the states change within a poll or a
// retry; this leaves room for a loaded machine. A stuck line is only known
// once a write has missed its deadline (the packet's line time plus a second).
constexpr auto kFollowLimit = 3s;
constexpr auto kStuckLimit = 6s;

class ProgramsStatus : public PlayerE2E {
protected:
    json programs() {
        std::ostringstream out;
        std::ostringstream err;
        std::istringstream in;
        const display_ctl::Environment env{out, err, in, dir.path()};
        return json::parse(display_ctl::statusJson(display_ctl::collectStatus(dir.path(), env)))["programs"];
    }

    // What the console's "Now showing" strip is told: the same judgement.
    json consolePrograms() { return display_ctl::console::programsView(platform::runtimeDirectoryFor(dir.path())); }

    // Waits until programs.<program> has `key` equal to `value`, in status
    // --json and in the console's view alike; the last JSON seen goes into the
    // failure message.
    ::testing::AssertionResult follows(const std::string& program, const std::string& key, const json& value,
                                       std::chrono::milliseconds limit = kFollowLimit) {
        json last;
        const bool seen = test_support::waitUntil(
            [&] {
                last = programs()[program];
                if (last.value(key, json()) != value) return false;
                last = consolePrograms()[program];
                return last.value(key, json()) == value;
            },
            limit);
        if (seen) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << program << "." << key << " never became " << value.dump()
                                             << "; last seen " << last.dump() << (player ? outputTail() : "");
    }

    void startPlaying() {
        ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
        ASSERT_TRUE(dir.writeFile("config.txt", configText(distinctMicros())));
        bmptest::BmpSpec shape;
        shape.width = 24;
        shape.height = 6;
        shape.picture = {"#.......................", ".#......................", "..#.....................",
                         "...#....................", "....#...................", ".....#.................."};
        bmptest::writeBmpFile(dir.file("picture.bmp"), shape);
        startSimulator();
        startPlayer({configOption(), bitmapOption(), portOption()});
    }

    // The device's line opened beside the programs, as another program would.
    platform::UniqueDescriptor openLine() const {
        return platform::UniqueDescriptor(
            ::open(sim->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    }
};

TEST_F(ProgramsStatus, BothKeysAreThereWhenNothingRuns) {
    const json seen = programs();
    ASSERT_TRUE(seen.contains("bitmap_player")) << seen.dump();
    ASSERT_TRUE(seen.contains("midi_bridge")) << seen.dump();
    EXPECT_EQ(seen["bitmap_player"]["running"], false);
    EXPECT_EQ(seen["midi_bridge"]["running"], false);
    EXPECT_EQ(seen["midi_bridge"]["live"], false);
    EXPECT_EQ(seen["bitmap_player"]["pid"], nullptr);
}

TEST_F(ProgramsStatus, PlayerFollowsPlayingTheOtherModeAndItsWayOut) {
    startPlaying();
    ASSERT_TRUE(follows("bitmap_player", "state", "sending"));
    ASSERT_TRUE(sim->waitForPackets(20));
    ASSERT_TRUE(test_support::waitUntil([&] { return programs()["bitmap_player"]["rowsSent"].get<int>() >= 20; }));
    json seen = programs()["bitmap_player"];
    EXPECT_EQ(seen["running"], true);
    EXPECT_EQ(seen["pid"], player->pid());
    EXPECT_EQ(seen["picture"], dir.file("picture.bmp").string());
    EXPECT_GE(seen["pass"].get<int>(), 1);
    EXPECT_GE(seen["row"].get<int>(), 0);
    EXPECT_LT(seen["row"].get<int>(), 6);
    EXPECT_NE(seen["lastAck"], nullptr);
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return programs()["bitmap_player"]["rowsPerSecond"].get<double>() > 0; }, kFollowLimit));

    ASSERT_TRUE(dir.writeFile("mode.txt", "2\n"));
    EXPECT_TRUE(follows("bitmap_player", "state", "waiting for mode 0"));
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    EXPECT_TRUE(follows("bitmap_player", "state", "sending"));

    // SIGTERM is a clean end: the entry says so at once.
    ASSERT_TRUE(player->sendSignal(SIGTERM));
    ASSERT_TRUE(player->waitForExit());
    seen = programs()["bitmap_player"];
    EXPECT_EQ(seen["running"], false);
    EXPECT_EQ(seen["state"], "ended");
    EXPECT_EQ(seen["why"], "ended");
}

TEST_F(ProgramsStatus, PlayerWaitsForThePortAnotherProgramHolds) {
    startPlaying();
    ASSERT_TRUE(follows("bitmap_player", "state", "sending"));
    ASSERT_TRUE(dir.writeFile("mode.txt", "2\n"));
    ASSERT_TRUE(follows("bitmap_player", "state", "waiting for mode 0"));
    const platform::UniqueDescriptor holder = openLine();
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    EXPECT_TRUE(follows("bitmap_player", "state", "waiting for the port"));
    ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
    EXPECT_TRUE(follows("bitmap_player", "state", "sending"));
}

TEST_F(ProgramsStatus, PlayerSaysTheLineIsStuckWhileItIsHeldOff) {
    startPlaying();
    ASSERT_TRUE(follows("bitmap_player", "state", "sending"));
    platform::UniqueDescriptor line = openLine();
    ASSERT_TRUE(line.valid());
    ASSERT_EQ(::tcflow(line.get(), TCOOFF), 0);
    const bool stuck = follows("bitmap_player", "state", "line stuck", kStuckLimit);
    ASSERT_EQ(::tcflow(line.get(), TCOON), 0);
    EXPECT_TRUE(stuck);
    // Sending again once a packet is delivered.
    EXPECT_TRUE(follows("bitmap_player", "state", "sending", kStuckLimit));
}

TEST_F(ProgramsStatus, PlayerSaysTheDeviceIsGoneWhileItIsUnplugged) {
    startPlaying();
    ASSERT_TRUE(follows("bitmap_player", "state", "sending"));
    ASSERT_TRUE(sim->unplug());
    EXPECT_TRUE(follows("bitmap_player", "state", "device gone"));
    std::string error;
    ASSERT_TRUE(sim->replug(&error)) << error;
    EXPECT_TRUE(follows("bitmap_player", "state", "sending"));
}

TEST_F(ProgramsStatus, AKilledPlayerIsNotRunningThoughItsEntryStays) {
    startPlaying();
    ASSERT_TRUE(follows("bitmap_player", "state", "sending"));
    ASSERT_TRUE(player->sendSignal(SIGKILL));
    ASSERT_TRUE(player->waitForExit());
    EXPECT_TRUE(follows("bitmap_player", "running", false));
    EXPECT_TRUE(dir.exists("bitmap_player.status"));
}

TEST_F(ProgramsStatus, BridgeFollowsItsModeItsNotesAndItsWayOut) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    startSimulator({}, "COM3");
    ASSERT_EQ(::mkfifo(dir.file("midi0").c_str(), 0600), 0);
    std::string error;
    auto bridge = test_support::ChildProcess::spawn(
        {std::string(test_support::kMidiBridgePath), "--in", "0"}, dir.env(), {}, &error);
    ASSERT_TRUE(bridge) << error;
    test_support::MidiFifoWriter midi;
    ASSERT_TRUE(midi.connect(dir.file("midi0")));
    ASSERT_TRUE(follows("midi_bridge", "state", "waiting for mode 1"));
    EXPECT_TRUE(follows("midi_bridge", "inputs", json::array({0})));

    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    ASSERT_TRUE(follows("midi_bridge", "state", "live"));
    EXPECT_EQ(programs()["midi_bridge"]["live"], true);

    ASSERT_TRUE(midi.send({0x90, 60, 100}));
    EXPECT_TRUE(follows("midi_bridge", "lastNote", json{{"note", 60}, {"velocity", 100}}));
    EXPECT_TRUE(follows("midi_bridge", "lineSequence", 1));

    ASSERT_TRUE(sim->unplug());
    EXPECT_TRUE(follows("midi_bridge", "state", "device gone"));
    ASSERT_TRUE(sim->replug(&error)) << error;
    EXPECT_TRUE(follows("midi_bridge", "state", "live"));

    ASSERT_TRUE(bridge->sendSignal(SIGINT));
    ASSERT_TRUE(bridge->waitForExit());
    const json seen = programs()["midi_bridge"];
    EXPECT_EQ(seen["running"], false);
    EXPECT_EQ(seen["state"], "ended");
}

}  // namespace
}  // namespace player_e2e
