// display_ctl run in-process: exact output lines, messages and exit statuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "tests/support/display_ctl_run.h"
#include "tests/support/temp_state_dir.h"
#include "display_ctl/store/midi_note.h"
#include "platform/unique_descriptor_posix.h"

namespace display_ctl {
namespace {

using test_support::TempStateDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using RunResult = test_support::DisplayCtlResult;

// Each test owns a fresh state directory, and the runs inside one test share it. A file left by
// one run is what the next one finds, so the order of the calls matters.
class DisplayCtlRun : public ::testing::Test {
protected:
    // Puts --dir with the test's directory before the given arguments and feeds `input` to the
    // command as standard input. A test may pass a --dir of its own: it comes second, and the
    // later one is used, as the missing-directory test shows.
    RunResult run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--dir", dir.path().string()});
        return test_support::runDisplayCtlInProcess(
            args,
            {.devRoot = dir.file("no-dev"),
             .systemMidiInputs =
                 [] {
                     // Fixed MIDI inputs in place of the machine's own, so the exact texts
                     // expected from `ports` and `midi` do not depend on what is plugged in.
                     return std::vector<devices::MidiPortInfo>{{0, "Keystation 49:Keystation 49 MIDI 1", "20:0"},
                                                                {1, "Synth:Synth", "28:0"}};
                 },
             .patternPollInterval = std::chrono::milliseconds{5}},
            input);
    }

    TempStateDir dir;
};

// Sixteen numbers are eight rows of two, twelve columns each. 4095 is twelve set bits, and the low
// twelve bits of -1 are set too, so the top row is fully lit. The final 1 lights only the first
// column of the right half: bit 0 is the leftmost column.
const std::vector<std::string> kSixteen{"4095", "-1", "0", "0", "0", "0", "0", "0",
                                        "0",    "0",  "0", "0", "0", "0", "0", "1"};
// The same numbers as user.txt holds them: two to a line, eight lines. Tests compare it byte for
// byte and also feed it back as an input file.
constexpr const char* kSixteenText = "4095 -1\n0 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 1\n";

// Builds `pattern`, then the options, then the numbers. The -1 among the numbers must be read as a
// value, not as an option.
std::vector<std::string> patternArgs(std::vector<std::string> options) {
    options.insert(options.begin(), "pattern");
    options.insert(options.end(), kSixteen.begin(), kSixteen.end());
    return options;
}

TEST_F(DisplayCtlRun, ModeShowSaysWhichProgramEachContentSelects) {
    // Must run before the loop below, while mode.txt does not exist yet. A missing file is a state
    // to report, so the status is 0.
    const RunResult missing = run({"mode"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "missing file: both held (" + dir.file("mode.txt").string() +
                               " does not exist; the image player waits and the MIDI bridge stops)\n");
    // Content without an integer is also reported with status 0 and nothing on standard error:
    // showing the mode succeeds whatever the file holds.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0\n", "0: image player\n"},
        {"1\n", "1: live (MIDI bridge)\n"},
        {"2\n", "2: both held\n"},
        {"abc", "unreadable content: both held (no integer in " + dir.file("mode.txt").string() +
                    "; the image player reads -1)\n"}};
    for (const auto& [content, line] : cases) {
        ASSERT_TRUE(dir.writeFile("mode.txt", content));
        const RunResult shown = run({"mode"});
        EXPECT_EQ(shown.status, 0) << content;
        EXPECT_EQ(shown.out, line) << content;
        EXPECT_EQ(shown.err, "") << content;
    }
}

TEST_F(DisplayCtlRun, ModeSetWritesTheIntegerAndALineEnd) {
    // The number is parsed and written back in plain form, so "+01" ends up as "1" and a line end,
    // not as the text typed.
    const RunResult set = run({"mode", "+01"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "1: live (MIDI bridge)\n");
    EXPECT_EQ(dir.readFile("mode.txt"), "1\n");
    // A negative mode is accepted as a value although it starts with a dash, and it selects
    // neither program.
    EXPECT_EQ(run({"mode", "-1"}).out, "-1: both held\n");
    EXPECT_EQ(dir.readFile("mode.txt"), "-1\n");
    EXPECT_EQ(run({"mode", "0"}).status, 0);
    EXPECT_EQ(run({"mode"}).out, "0: image player\n");
}

TEST_F(DisplayCtlRun, ModeSetRefusesNonIntegersWithUsageStatus) {
    // A known mode is stored first, so the last check can tell that a refused argument leaves the
    // file as it was.
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const RunResult bad = run({"mode", "one"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "display_ctl mode: 'one' is not an integer (see 'display_ctl mode --help')\n");
    EXPECT_EQ(dir.readFile("mode.txt"), "0\n");
}

TEST_F(DisplayCtlRun, ModeSetInAMissingDirectoryFails) {
    // The directory part of the message proves that this second --dir took effect. Status 1 marks
    // a failure while working, against 2 for a wrong command line.
    const RunResult failed = run({"--dir", dir.file("absent").string(), "mode", "1"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "display_ctl mode: cannot create a file in " + dir.file("absent").string() +
                              ": No such file or directory\n");
}

TEST_F(DisplayCtlRun, PatternSubmitsAndShowsThePicture) {
    // No user.txt exists yet, so --no-wait has nothing to give up on and the pattern is placed at
    // once.
    const RunResult submitted = run(patternArgs({"--no-wait"}));
    EXPECT_EQ(submitted.status, 0);
    EXPECT_EQ(submitted.out, "user pattern submitted: " + dir.file("user.txt").string() +
                                 "\n"
                                 "########################\n"
                                 "........................\n"
                                 "........................\n"
                                 "........................\n"
                                 "........................\n"
                                 "........................\n"
                                 "........................\n"
                                 "............#...........\n");
    EXPECT_EQ(dir.readFile("user.txt"), kSixteenText);
}

TEST_F(DisplayCtlRun, PatternNeverReplacesAPendingOne) {
    // Two numbers are not a full pattern, yet they block a new one: the file being there is what
    // counts as pending, not what it contains.
    ASSERT_TRUE(dir.writeFile("user.txt", "7 7\n"));
    const RunResult refused = run(patternArgs({"--no-wait"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "display_ctl pattern: a user pattern is already pending in " +
                               dir.file("user.txt").string() + "; not replacing it (--no-wait)\n");
    EXPECT_EQ(dir.readFile("user.txt"), "7 7\n");

    // Nothing takes the file during the test, so the wait runs its full 0.1 s. With the 5 ms poll
    // interval set in run() that leaves room for about twenty looks.
    const RunResult timedOut = run(patternArgs({"--wait", "0.1"}));
    EXPECT_EQ(timedOut.status, 1);
    const std::string path = dir.file("user.txt").string();
    EXPECT_EQ(timedOut.err, "display_ctl pattern: a user pattern is pending in " + path +
                                "; waiting up to 0.1 s for the image player to take it\n"
                                "display_ctl pattern: the user pattern pending in " +
                                path +
                                " was not taken within 0.1 s (is the image player running, with mode 0?); the new "
                                "pattern was not submitted\n");
    EXPECT_EQ(dir.readFile("user.txt"), "7 7\n");
}

TEST_F(DisplayCtlRun, PatternFromStandardInputAndFromAFile) {
    // Eight numbers to a line here, two to a line in the file written: the layout of the input
    // does not matter, only the order of its numbers.
    const RunResult fromStdin = run({"pattern", "-"}, "4095 -1 0 0 0 0 0 0\n0 0 0 0 0 0 0 1\n");
    EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(dir.readFile("user.txt"), kSixteenText);
    // The pattern just submitted would still be pending, and the next run could not place its own.
    ASSERT_TRUE(dir.remove("user.txt"));

    ASSERT_TRUE(dir.writeFile("input.pattern", kSixteenText));
    const RunResult fromFile = run({"pattern", "--from", dir.file("input.pattern").string()});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(dir.readFile("user.txt"), kSixteenText);
}

TEST_F(DisplayCtlRun, PatternFromBadInputFails) {
    const RunResult shortInput = run({"pattern", "--from=-"}, "1 2 3\n");
    EXPECT_EQ(shortInput.status, 1);
    EXPECT_EQ(shortInput.err, "display_ctl pattern: standard input: expected 16 numbers, found 3\n");
    const RunResult missingFile = run({"pattern", "--from", dir.file("absent").string()});
    EXPECT_EQ(missingFile.status, 1);
    EXPECT_EQ(missingFile.err, "display_ctl pattern: cannot read " + dir.file("absent").string() + "\n");
    // A FIFO is never opened (it would wait for a writer); a huge input is not read whole.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const RunResult fifo = run({"pattern", "--from", dir.file("fifo").string()});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err,
              "display_ctl pattern: cannot read " + dir.file("fifo").string() + ": not a regular file (a FIFO)\n");
    // One byte over the limit of 65536. It is all blanks, so the size message, rather than "found
    // 0" numbers, shows that the length is what gets it refused.
    const std::string huge(64 * 1024 + 1, ' ');
    ASSERT_TRUE(dir.writeFile("huge", huge));
    const RunResult hugeFile = run({"pattern", "--from", dir.file("huge").string()});
    EXPECT_EQ(hugeFile.status, 1);
    EXPECT_EQ(hugeFile.err, "display_ctl pattern: " + dir.file("huge").string() +
                                ": larger than 65536 bytes; a pattern is sixteen numbers\n");
    const RunResult hugeInput = run({"pattern", "--from=-"}, huge);
    EXPECT_EQ(hugeInput.status, 1);
    EXPECT_EQ(hugeInput.err, "display_ctl pattern: standard input: more than 65536 bytes; a pattern is sixteen numbers\n");
    // Covers all five runs above: a refused input leaves no pattern behind.
    EXPECT_FALSE(dir.exists("user.txt"));
}

TEST_F(DisplayCtlRun, PatternRefusesAtOnceWhileUserTxtIsNotAFile) {
    // Even with a wait allowed: the image player removes such an entry, an
    // operator must remove a directory; neither is a pending pattern.
    ASSERT_EQ(::mkfifo(dir.file("user.txt").c_str(), 0600), 0);
    const RunResult fifo = run({"pattern", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                                "15", "16"});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err, "display_ctl pattern: " + dir.file("user.txt").string() +
                            ": not a regular file (a FIFO); no pattern can be placed until it is removed (the image "
                            "player removes it at its next row)\n");
    // The command only reports the FIFO and leaves removing it to others.
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("user.txt")));
}

TEST_F(DisplayCtlRun, NoteWritesOnlyIntoAFifoAndMakesItForTheGroup) {
    // Under this mask a plain creation with mode 0660 would give 0600, so finding 0660 below shows
    // that the group's access does not depend on the caller's umask.
    const mode_t previous = ::umask(077);
    ASSERT_EQ(run({"note", "--fifo", "3"}).status, 0);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("midi3").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660U);

    // A link to a file or a device in its place is never written.
    ASSERT_TRUE(dir.writeFile("victim", "keep"));
    std::filesystem::create_symlink(dir.file("victim"), dir.file("midi4"));
    const RunResult toFile = run({"note", "--port", "4", "60", "100"});
    EXPECT_EQ(toFile.status, 1);
    EXPECT_EQ(toFile.err, "display_ctl note: " + dir.file("midi4").string() +
                              " exists and is not a FIFO (the bridge reads a device or file there); remove it to feed "
                              "notes from display_ctl\n");
    // Swapped in after that check: the descriptor opened is checked again.
    const SendResult swapped = sendToStream(dir.file("midi4"), noteOnMessage(0, 60, 100));
    EXPECT_EQ(swapped.outcome, SendOutcome::failed);
    EXPECT_EQ(swapped.error, dir.file("midi4").string() + ": not a FIFO (a regular file); nothing written");
    // One check for both attempts, through the command and through the direct call.
    EXPECT_EQ(dir.readFile("victim"), "keep");
}

TEST_F(DisplayCtlRun, NoteReachesTheReaderOfTheFifo) {
    ASSERT_EQ(run({"note", "--fifo", "1"}).out, "created FIFO " + dir.file("midi1").string() + "\n");
    EXPECT_EQ(run({"note", "--fifo", "--port", "1"}).out, "FIFO already there: " + dir.file("midi1").string() + "\n");
    // The read end has to be open before the note is sent, since a FIFO without a reader is
    // refused. O_NONBLOCK lets this open return although no writer exists yet.
    const platform::UniqueDescriptor reader{::open(dir.file("midi1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(reader.valid());
    const RunResult sent = run({"note", "--port", "1", "60", "100"});
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.out, "sent 90 3C 64 to " + dir.file("midi1").string() + "\n");
    std::array<std::uint8_t, 8> bytes{};
    // The FIFO holds the bytes after the command has finished, so one read gets them all. The
    // buffer has room for eight, so a longer message would show as a count other than 3.
    EXPECT_EQ(::read(reader.get(), bytes.data(), bytes.size()), 3);
    // Note-on for the first channel is 0x90; note 60 is 0x3C and velocity 100 is 0x64.
    EXPECT_EQ(bytes[0], 0x90);
    EXPECT_EQ(bytes[1], 0x3C);
    EXPECT_EQ(bytes[2], 0x64);
}

TEST_F(DisplayCtlRun, NoteWithoutABridgeFails) {
    // Without --port the note goes to midi0. The first run creates the FIFO and still fails for
    // want of a reader; the second finds it there, so its message drops the hint about starting
    // the bridge.
    const RunResult created = run({"note", "60", "100"});
    EXPECT_EQ(created.status, 1);
    EXPECT_EQ(created.err, "display_ctl note: no MIDI bridge is reading midi0 (the FIFO was just created: start "
                           "midi_bridge --in 0 now that it exists)\n");
    const RunResult existing = run({"note", "--off", "60"});
    EXPECT_EQ(existing.status, 1);
    EXPECT_EQ(existing.err, "display_ctl note: no MIDI bridge is reading midi0\n");
}

TEST_F(DisplayCtlRun, PortsListsStateDirectoryEntriesAndMidiInputs) {
    // The link points at nothing, and it is still listed, marked as missing, with status 0.
    std::filesystem::create_symlink("/dev/ttyUSB42-unplugged", dir.file("COM3"));
    const RunResult listed = run({"ports"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "Serial devices:\n"
                          "  (none)\n"
                          "Port names in " +
                              dir.path().string() +
                              ":\n"
                              "  COM3 -> /dev/ttyUSB42-unplugged (missing)\n"
                              "MIDI inputs (midi_bridge --in <n>):\n"
                              "  0: 20:0 Keystation 49:Keystation 49 MIDI 1\n"
                              "  1: 28:0 Synth:Synth\n");
}

TEST_F(DisplayCtlRun, MidiWritesTheNameEntryAndClearRemovesIt) {
    // The blanks around the name are trimmed before it is stored, and matching ignores case:
    // "keystation" finds "Keystation 49". Port 1 therefore opens sequencer input 0 instead of
    // input 1, which its number alone would pick.
    const RunResult written = run({"midi", "1", "  keystation  "});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(dir.readFile("midi1.name"), "keystation\n");
    EXPECT_EQ(written.out, "wrote " + dir.file("midi1.name").string() +
                               ": midi_bridge --in 1 opens the sequencer input named \"keystation\"\n"
                               "  1: 20:0 Keystation 49:Keystation 49 MIDI 1 (sequencer input 0), by the name "
                               "\"keystation\" in " +
                               dir.file("midi1.name").string() + ", in place of sequencer input 1: 28:0 Synth:Synth\n");
    // Unlike a pending pattern, an existing name is overwritten. A name that matches no input is
    // stored all the same and only reported.
    const RunResult replaced = run({"midi", "1", "Piano"});
    EXPECT_EQ(replaced.status, 0);
    EXPECT_EQ(dir.readFile("midi1.name"), "Piano\n");
    EXPECT_THAT(replaced.out, HasSubstr("  1: no sequencer input matches the name \"Piano\""));

    const RunResult cleared = run({"midi", "1", "--clear"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(cleared.out, "removed " + dir.file("midi1.name").string() + "\n");
    EXPECT_FALSE(dir.exists("midi1.name"));
    // Clearing twice is not an error, and --clear may stand before or after the port number.
    const RunResult again = run({"midi", "--clear", "1"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "no " + dir.file("midi1.name").string() + " to remove\n");

    ASSERT_TRUE(std::filesystem::create_directory(dir.file("midi2.name")));
    const RunResult directory = run({"midi", "2", "--clear"});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "display_ctl midi: cannot remove " + dir.file("midi2.name").string() +
                                 ": it is a directory\n");
}

TEST_F(DisplayCtlRun, HelpGoesToStandardOutputAndUsageErrorsToStandardError) {
    const RunResult help = run({"pattern", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("Usage: display_ctl [--dir DIR] pattern"));
    EXPECT_EQ(help.err, "");
    // The help names the default state directory even though run() passed another with --dir.
    const RunResult toolHelp = run({"--help"});
    EXPECT_THAT(toolHelp.out, HasSubstr("now /nonexistent/default-state-dir"));
    const RunResult usage = run({"frobnicate"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "display_ctl: unknown command 'frobnicate' (see 'display_ctl --help')\n");
}

}  // namespace
}  // namespace display_ctl
