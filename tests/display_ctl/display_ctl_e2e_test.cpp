// The real display_ctl program, run as a child process, as root and as an
// ordinary user.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "platform/status_entry.h"
#include "platform/unique_descriptor_posix.h"
#include "state/program_status.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::SpawnOptions;
using test_support::TempStateDir;

using test_support::kOrdinaryUser;

// Builds the whole argument vector, with the program's path first as argv[0]: command({"mode",
// "1"}) gives the path, "mode", "1". An empty list would run the program without arguments.
std::vector<std::string> command(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{std::string(test_support::kDisplayCtlPath)};
    argv.insert(argv.end(), args);
    return argv;
}

// What is left of a run once the child is gone. A run that could not be started or did not end
// gives a default-made one, with both texts empty.
struct Finished {
    test_support::ExitInfo exit;
    std::string out;
    std::string err;
};

// Reports a failed start or a child that does not end with ADD_FAILURE, since gtest's ASSERT
// macros return void and cannot be used in a function with a result. The test therefore goes on
// with an empty Finished, and its own checks run on that.
Finished runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const SpawnOptions& options = {}) {
    std::string error;
    const auto child = ChildProcess::spawn(argv, env, options, &error);
    if (!child) {
        ADD_FAILURE() << error;
        return {};
    }
    const auto exit = child->waitForExit();
    if (!exit) {
        ADD_FAILURE() << "display_ctl did not end";
        return {};
    }
    return {*exit, child->stdoutText(), child->stderrText()};
}

// Runs in the environment the temporary directory supplies, so that what the program writes can be
// read back through the same `dir`.
Finished runToEnd(const std::vector<std::string>& argv, const TempStateDir& dir, const SpawnOptions& options = {}) {
    return runToEnd(argv, dir.env(), options);
}

// Reads `count` bytes from a non-blocking descriptor, waiting up to 20 s.
std::string readBytes(int fd, std::size_t count) {
    std::string bytes;
    while (bytes.size() < count) {
        // The limit counts anew for each wait. Running out of time ends the loop with what has
        // come so far, and the caller's comparison then shows the short string.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0) {
            break;
        }
        std::array<char, 16> chunk{};
        const ssize_t got = ::read(fd, chunk.data(), count - bytes.size());
        // Zero means that no writer holds the FIFO open and nothing is left in it; waiting on
        // would gain nothing.
        if (got <= 0) {
            break;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

// Whether a user other than the owner can run the program at `path`: every
// directory on the way must be searchable by others.
class DisplayCtlProgram : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty program
    // path or without a directory.
    void SetUp() override {
        ASSERT_FALSE(test_support::kDisplayCtlPath.empty()) << "display_ctl is not part of this build";
        ASSERT_FALSE(dir.path().empty());
    }
    TempStateDir dir;
};

TEST_F(DisplayCtlProgram, SetsAndShowsTheModeInTheDirectoryOfTessalineDir) {
    const Finished set = runToEnd(command({"mode", "1"}), dir);
    EXPECT_TRUE(set.exit.exitedWith(0)) << set.err;
    EXPECT_EQ(set.out, "1: live (MIDI bridge)\n");
    EXPECT_EQ(dir.readFile("mode.txt"), "1\n");
    const Finished shown = runToEnd(command({"mode"}), dir);
    EXPECT_TRUE(shown.exit.exitedWith(0));
    EXPECT_EQ(shown.out, "1: live (MIDI bridge)\n");
    // A word that is no integer is a usage error and ends with 2; a well-formed command that
    // cannot be carried out ends with 1, as the ordinary user's refused pattern does below.
    const Finished usage = runToEnd(command({"mode", "x"}), dir);
    EXPECT_TRUE(usage.exit.exitedWith(2));
    EXPECT_EQ(usage.err, "display_ctl mode: 'x' is not an integer (see 'display_ctl mode --help')\n");
}

TEST_F(DisplayCtlProgram, PatternWaitsForThePendingOneToBeTaken) {
    // The pending pattern must be there before the program starts, or it would have nothing to
    // wait for.
    ASSERT_TRUE(dir.writeFile("user.txt", "7 7\n"));
    std::string error;
    const auto child = ChildProcess::spawn(
        command({"pattern", "--wait", "60", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                 "15", "-16"}),
        dir.env(), {}, &error);
    ASSERT_TRUE(child) << error;
    // The message shows that the program has found the pending file. Without this wait, the next
    // check could pass merely because the child had not got that far.
    ASSERT_TRUE(child->waitForStderr("waiting up to 60 s for the image player to take it"));
    EXPECT_EQ(dir.readFile("user.txt"), "7 7\n");
    ASSERT_TRUE(dir.remove("user.txt"));  // as the image player does when it takes it
    const auto exit = child->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << child->stderrText();
    // Sixteen values become eight lines of two, in the order given, and the negative last one
    // keeps its sign.
    EXPECT_EQ(dir.readFile("user.txt"), "1 2\n3 4\n5 6\n7 8\n9 10\n11 12\n13 14\n15 -16\n");
}

TEST_F(DisplayCtlProgram, NoteGoesIntoTheFifoAsThreeBytes) {
    ASSERT_TRUE(runToEnd(command({"note", "--fifo", "0"}), dir).exit.exitedWith(0));
    // Without O_NONBLOCK this open would block until a writer came, and the writer is only started
    // further down. The reader has to be open first, because a note without one is refused.
    const platform::UniqueDescriptor reader{::open(dir.file("midi0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(reader.valid());
    const Finished sent = runToEnd(command({"note", "--channel", "2", "83", "127"}), dir);
    EXPECT_TRUE(sent.exit.exitedWith(0)) << sent.err;
    // 0x92 is Note On (0x90) with channel 2 in the low four bits, 0x53 is 83 and 0x7F is 127. The
    // sender has ended by now, but the bytes stay in the FIFO while `reader` holds it open.
    EXPECT_EQ(readBytes(reader.get(), 3), "\x92\x53\x7F");
}

TEST_F(DisplayCtlProgram, WorksForAnOrdinaryUser) {
    // The state directory an operator account may write.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    SpawnOptions asUser;
    asUser.asOrdinaryUser = true;

    const Finished mode = runToEnd(command({"mode", "0"}), dir, asUser);
    ASSERT_TRUE(mode.exit.exitedWith(0)) << mode.err;
    EXPECT_EQ(dir.readFile("mode.txt"), "0\n");
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("mode.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOrdinaryUser);
    // The mask drops the file type and leaves the permission bits: 0664 is read and write for
    // owner and group, read for others.
    EXPECT_EQ(info.st_mode & 0777, 0664U);  // the operators' group keeps its write bit

    // By convention "--" ends the options, so the leading -1 is taken as a value. This pattern
    // stays in user.txt as the pending one for the next step.
    const Finished pattern = runToEnd(
        command({"pattern", "--no-wait", "--", "-1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                 "0", "4095"}),
        dir, asUser);
    ASSERT_TRUE(pattern.exit.exitedWith(0)) << pattern.err;
    EXPECT_EQ(dir.readFile("user.txt"), "-1 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 4095\n");

    // Nobody has taken the pattern above, so with --no-wait this one is refused at once, and the
    // file must still hold the first.
    const Finished refused = runToEnd(
        command({"pattern", "--no-wait", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"}),
        dir, asUser);
    EXPECT_TRUE(refused.exit.exitedWith(1));
    EXPECT_EQ(dir.readFile("user.txt"), "-1 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 4095\n");

    // Nothing has opened midi0 for reading, so the note fails; the FIFO must be there afterwards
    // all the same.
    const Finished noBridge = runToEnd(command({"note", "60", "1"}), dir, asUser);
    EXPECT_TRUE(noBridge.exit.exitedWith(1));
    EXPECT_THAT(noBridge.err, ::testing::StartsWith("display_ctl note: no MIDI bridge is reading midi0"));
    EXPECT_TRUE(fs::is_fifo(dir.file("midi0")));
    // Nothing of the operator's work is left behind in temporary files.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

}  // namespace

namespace {

// Wall-clock time rather than steady time: the value goes into a file that another process
// compares with its own clock.
std::int64_t millisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A member of the operators' group forges both programs' status entries: a
// live process (this test's own pid and start time) with control sequences
// in the picture's name and the bridge's table lines: a clipboard write, a
// window title, a cleared screen, a raw CSI.
class ForgedEntries : public DisplayCtlProgram {
protected:
    // Writes both entries with the same pid and start time, which decide whether the programs
    // count as running: this test's own pair names a live process, while a pair that does not
    // match names none.
    void forge(std::int64_t pid, std::uint64_t processStart) {
        state::ProgramStatus player;
        player.kind = state::ProgramKind::player;
        player.state = state::ProgramState::sending;
        player.pid = pid;
        player.processStart = processStart;
        // Renewed "in the future": fresh however slowly the programs start here.
        player.startedAtMs = player.renewedAtMs = millisecondsNow() + 10000;
        player.picture = dir.file(kForgedName).string();
        ASSERT_TRUE(dir.writeFile(state::kPlayerStatusFileName, state::formatProgramStatus(player)));
        state::ProgramStatus bridge;
        bridge.kind = state::ProgramKind::bridge;
        bridge.state = state::ProgramState::sending;
        bridge.pid = pid;
        bridge.processStart = processStart;
        bridge.startedAtMs = bridge.renewedAtMs = millisecondsNow() + 10000;
        ASSERT_TRUE(dir.writeFile(state::kBridgeStatusFileName, state::formatProgramStatus(bridge)));
        // Kept so that forgeTableLines() can write the entry again with the same identity and
        // times; forge() therefore has to run first.
        forgedBridge = bridge;
    }
    // Two table lines more in the bridge's entry (monitor shows the lines
    // that come after its first look).
    void forgeTableLines() {
        // The literal is split after \x9b because a hex escape takes every hex digit that follows
        // and would swallow the "31". The last two bytes are one valid UTF-8 character, unlike the
        // lone 0x9b.
        forgedBridge.lines = {"note \x1b]0;owned\x07" " on", "raw \x9b" "31m and caf\xc3\xa9"};
        forgedBridge.lineSequence = 2;
        ASSERT_TRUE(dir.writeFile(state::kBridgeStatusFileName, state::formatProgramStatus(forgedBridge)));
    }
    // Split before "evil" since its "e" is a hex digit and would join the \x07 escape.
    static constexpr std::string_view kForgedName = "\x1b]52;c;SGVsbG8=\x07" "evil\x1b[2J.bmp";
    state::ProgramStatus forgedBridge;
    // Points the runtime directory at the state directory too, so that the programs look for
    // status entries where forge() writes them.
    std::map<std::string, std::string> env() const {
        auto variables = dir.env();
        variables["TESSALINE_RUNTIME_DIR"] = dir.path().string();
        return variables;
    }
    Finished run(std::initializer_list<std::string> args) { return runToEnd(command(args), env()); }
};

TEST_F(ForgedEntries, StatusAndMonitorWriteTheirControlBytesOut) {
    const platform::ProcessIdentity self = platform::currentProcess();
    forge(self.pid, self.startTime);
    const Finished status = run({"status"});
    EXPECT_TRUE(status.exit.exitedWith(0)) << status.err;
    std::string error;
    const auto watching = ChildProcess::spawn(command({"monitor", "--for", "60"}), env(), {}, &error);
    ASSERT_TRUE(watching) << error;
    // The lines may only be forged after monitor's first look; any already there by then would not
    // be shown.
    ASSERT_TRUE(watching->waitForStdout("bitmap_player:")) << watching->stderrText();
    forgeTableLines();
    // "caf" stands in the second line, so the first has been printed once it appears.
    EXPECT_TRUE(watching->waitForStdout("caf")) << watching->stdoutText();
    // Monitor is still running, so this is a snapshot of its output and the exit information stays
    // at its default.
    const Finished monitor{{}, watching->stdoutText(), watching->stderrText()};
    for (const Finished* shown : {&status, &monitor}) {
        EXPECT_EQ(shown->out.find('\x1b'), std::string::npos) << shown->out;
        EXPECT_EQ(shown->out.find('\x07'), std::string::npos) << shown->out;
        // Each control byte comes out as four visible characters: 0x1b becomes a backslash, "x",
        // "1" and "b".
        EXPECT_THAT(shown->out, testing::HasSubstr("\\x1b]52;c;SGVsbG8=\\x07evil\\x1b[2J.bmp, pass 0"));
    }
    // The table lines are monitor's; UTF-8 stays as it is.
    EXPECT_THAT(monitor.out, testing::HasSubstr("note \\x1b]0;owned\\x07 on\n"));
    EXPECT_THAT(monitor.out, testing::HasSubstr("raw \\x9b31m and caf\xc3\xa9\n"));
    // The JSON escapes them its own way, and holds the name whole.
    const Finished json = run({"status", "--json"});
    // With exceptions off, bad JSON gives a discarded value that is no object, so the next check
    // fails and prints the output instead of the test ending in a throw.
    const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out;
    EXPECT_EQ(parsed["programs"]["bitmap_player"]["picture"], dir.file(kForgedName).string());
}

// Both entries say "sending" and carry a fresh renewal time, yet the start time alone must be
// enough to reject them: a pid can be given to a new process after the old one ends.
TEST_F(ForgedEntries, AProcessWithoutItsStartTimeIsNotRunning) {
    // pid 1 lives, but its start time is not the entry's.
    forge(1, 0);
    const Finished json = run({"status", "--json"});
    const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out;
    for (const char* program : {"bitmap_player", "midi_bridge"}) {
        EXPECT_EQ(parsed["programs"][program]["running"], false) << program << ": " << json.out;
        EXPECT_EQ(parsed["programs"][program]["why"], "process gone (its id now belongs to another)") << program;
    }
    const Finished text = run({"status"});
    EXPECT_THAT(text.out, testing::HasSubstr("bitmap_player: not running (process gone (its id now belongs to another))"));
}

}  // namespace
