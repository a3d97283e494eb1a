// The <state dir>/midi<n> stream backend, through the public MidiInput interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/midi_in.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace {

using ::testing::ElementsAre;

struct Delivery {
    int deviceId;
    unsigned message;
    std::uint32_t param1;
    // Taken inside the callback, so a test can tell the reader's thread from its own.
    std::thread::id thread;
};

// Collects what an input reports from its own thread, for the test thread to read. The callbacks
// it hands out capture this object, so it has to outlive the inputs that hold them; the getters
// return copies made under the lock.
class Recorder {
public:
    devices::MidiNotice notice() {
        return [this](const std::string& line) {
            const std::scoped_lock lock(mutex_);
            notices_.push_back(line);
        };
    }
    std::vector<std::string> notices() const {
        const std::scoped_lock lock(mutex_);
        return notices_;
    }
    bool waitForNotices(std::size_t count) const {
        // Waits for at least this many and so returns even if more have arrived. Tests that need
        // an exact count compare the list afterwards.
        return test_support::waitUntil([&] { return notices().size() >= count; });
    }
    devices::MidiCallback callback() {
        return [this](const devices::MidiInput& handle, unsigned message, std::uint32_t param1, std::uint32_t) {
            const std::scoped_lock lock(mutex_);
            deliveries_.push_back({handle.deviceId(), message, param1, std::this_thread::get_id()});
        };
    }
    std::vector<Delivery> deliveries() const {
        const std::scoped_lock lock(mutex_);
        return deliveries_;
    }
    std::vector<std::uint32_t> messages() const {
        std::vector<std::uint32_t> values;
        for (const auto& delivery : deliveries()) values.push_back(delivery.param1);
        return values;
    }
    bool waitForCount(std::size_t count) const {
        return test_support::waitUntil([&] { return deliveries().size() >= count; });
    }

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex mutex_;
    std::vector<Delivery> deliveries_;
    std::vector<std::string> notices_;
};

class MidiStreamInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked first, so that the variable is never pointed at an empty path when the directory
        // could not be made. It has to be set before an input is opened or listed, as the midi<n>
        // entries are looked up there.
        ASSERT_FALSE(dir_.path().empty());
        ::setenv("TESSALINE_DIR", dir_.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so it is cleared before another test runs.
    void TearDown() override { ::unsetenv("TESSALINE_DIR"); }

    // A failed ASSERT in a helper marks the test as failed but returns only from the helper; the
    // test body carries on.
    void makeFifo(const std::string& name) const { ASSERT_EQ(::mkfifo(dir_.file(name).c_str(), 0600), 0); }

    // Opens the FIFO as a writer (the input's read end is open, so this never blocks),
    // writes `bytes` and closes it again.
    void writeAndLeave(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        // Without a reader, a non-blocking open for writing fails with ENXIO instead of hanging.
        // The check below therefore also shows that the input has its read end open.
        const int fd = ::open(dir_.file(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // Inputs are locals of the test bodies, so they are gone before the recorder and the directory
    // they use are destroyed.
    test_support::TempStateDir dir_;
    Recorder recorder_;
};

TEST_F(MidiStreamInputTest, DeliversParsedMessagesOnItsOwnThreadWithThePortNumberAsId) {
    makeFifo("midi4");
    std::string error;
    auto input = devices::MidiInput::open(4, recorder_.callback(), &error);
    ASSERT_NE(input, nullptr) << error;
    EXPECT_EQ(input->deviceId(), 4);
    input->start();

    // Three messages come out of these eight bytes. 90 3C 64 gives 0x643C90; F8 is real-time and
    // is skipped; 3E 20 reuses status 90 and gives 0x203E90; C1 05 is a program change with a
    // single data byte and gives 0x0005C1.
    writeAndLeave("midi4", {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x20, 0xC1, 0x05});
    ASSERT_TRUE(recorder_.waitForCount(3));
    EXPECT_THAT(recorder_.messages(), ElementsAre(0x643C90U, 0x203E90U, 0x0005C1U));
    for (const auto& delivery : recorder_.deliveries()) {
        EXPECT_EQ(delivery.deviceId, 4);
        EXPECT_EQ(delivery.message, devices::kMidiData);
        // Delivery on the calling thread would pass the checks on the values, so the thread is
        // compared separately.
        EXPECT_NE(delivery.thread, std::this_thread::get_id());
    }
    input->stop();
    input->close();
}

TEST_F(MidiStreamInputTest, ANewWriterFollowsOneThatLeft) {
    makeFifo("midi0");
    auto input = devices::MidiInput::open(0, recorder_.callback(), nullptr, recorder_.notice());
    ASSERT_NE(input, nullptr);
    input->start();

    writeAndLeave("midi0", {0x80, 0x3C, 0x00});
    // Waiting for each message before the next writer opens keeps the visits apart. The reader has
    // to get through the end-of-file a FIFO shows when its last writer closes.
    ASSERT_TRUE(recorder_.waitForCount(1));
    writeAndLeave("midi0", {0xB0, 0x07, 0x64});
    ASSERT_TRUE(recorder_.waitForCount(2));
    writeAndLeave("midi0", {0xE0, 0x00, 0x40});
    ASSERT_TRUE(recorder_.waitForCount(3));
    EXPECT_THAT(recorder_.messages(), ElementsAre(0x003C80U, 0x6407B0U, 0x4000E0U));
    // Writers coming and going are not the input going away.
    EXPECT_THAT(recorder_.notices(), ::testing::IsEmpty());
}

TEST_F(MidiStreamInputTest, CloseEndsAReaderThatWaitsForAWriter) {
    makeFifo("midi1");
    auto input = devices::MidiInput::open(1, recorder_.callback());
    ASSERT_NE(input, nullptr);
    // No writer ever opens this FIFO, so the reader has nothing to wake it but stop() and close().
    // If they could not, the test would hang here.
    input->start();
    input->stop();
    input->close();
    input->close();  // a second close is harmless
    EXPECT_TRUE(recorder_.deliveries().empty());
}

TEST_F(MidiStreamInputTest, AMissingEntryWithoutASequencerIsAFailedOpen) {
    // No /dev/snd on these machines: the ALSA sequencer cannot be opened either.
    std::string error;
    // No midi9 entry was made, so the open has to fall through to the sequencer.
    EXPECT_EQ(devices::MidiInput::open(9, recorder_.callback(), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(MidiStreamInputTest, ListsTheStreamEntriesWithTheirNumbers) {
    makeFifo("midi5");
    makeFifo("midi12");
    // "midi" and "midiX" carry no number and must not be listed. The order is numeric: as text,
    // "midi12" would come before "midi5".
    ASSERT_TRUE(dir_.writeFile("midi", ""));
    ASSERT_TRUE(dir_.writeFile("midiX", ""));
    std::vector<int> numbers;
    for (const auto& port : devices::listMidiInputs()) numbers.push_back(port.number);
    EXPECT_THAT(numbers, ElementsAre(5, 12));
}

// ---- entries that are no stream -------------------------------------------------------

struct RefusedEntry {
    std::string name;
    // A function rather than a ready entry, because the temporary directory exists only once the
    // test's fixture has been built.
    std::function<void(const test_support::TempStateDir&)> make;
    std::string reason;
};

void PrintTo(const RefusedEntry& entry, std::ostream* out) { *out << entry.name; }

class RefusedStreamEntry : public MidiStreamInputTest, public ::testing::WithParamInterface<RefusedEntry> {};

TEST_P(RefusedStreamEntry, IsAFailedOpenThatNamesTheEntry) {
    GetParam().make(dir_);
    std::string error;
    EXPECT_EQ(devices::MidiInput::open(3, recorder_.callback(), &error, recorder_.notice()), nullptr);
    // The whole text is compared: the full path of the entry, a colon and the reason.
    EXPECT_EQ(error, dir_.file("midi3").string() + ": " + GetParam().reason);
}

// What counts is the kind of file at the end of any link, not its content. The regular file holds
// a complete note-on, 90 3C 64, and is still refused, and the link to /dev/null is reported as the
// character device it leads to.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStreamEntry,
    ::testing::Values(
        RefusedEntry{"DanglingLink",
                     [](const auto& dir) { ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("midi3").c_str()), 0); },
                     "cannot be opened (a link to nothing)"},
        RefusedEntry{"RegularFile", [](const auto& dir) { ASSERT_TRUE(dir.writeFile("midi3", "\x90\x3C\x64")); },
                     "neither a FIFO nor a raw MIDI device (a regular file)"},
        RefusedEntry{"LinkToAMemoryDevice",
                     [](const auto& dir) { ASSERT_EQ(::symlink("/dev/null", dir.file("midi3").c_str()), 0); },
                     "neither a FIFO nor a raw MIDI device (a character device)"},
        RefusedEntry{"Directory", [](const auto& dir) { ASSERT_EQ(::mkdir(dir.file("midi3").c_str(), 0700), 0); },
                     "neither a FIFO nor a raw MIDI device (a directory)"}),
    [](const ::testing::TestParamInfo<RefusedEntry>& param) { return param.param.name; });

// ---- name entries ------------------------------------------------------------------

TEST_F(MidiStreamInputTest, AStreamEntryWinsOverANameEntry) {
    makeFifo("midi6");
    ASSERT_TRUE(dir_.writeFile("midi6.name", "Keystation\n"));
    auto input = devices::MidiInput::open(6, recorder_.callback(), nullptr, recorder_.notice());
    ASSERT_NE(input, nullptr);
    input->start();
    writeAndLeave("midi6", {0x90, 0x3C, 0x64});
    // The message came through the FIFO, which shows that the stream was opened and not the port
    // named in midi6.name.
    ASSERT_TRUE(recorder_.waitForCount(1));
}

TEST_F(MidiStreamInputTest, ANameEntryThatCannotBeReadIsAFailedOpenNeverPortN) {
    ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), dir_.file("midi7.name").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, so a name entry of this
    // kind has to be refused by its file type and not by trying to read it.
    ASSERT_EQ(::mkfifo(dir_.file("midi8.name").c_str(), 0600), 0);
    std::string error;
    EXPECT_EQ(devices::MidiInput::open(7, recorder_.callback(), &error), nullptr);
    EXPECT_THAT(error, ::testing::HasSubstr("midi7.name"));
    EXPECT_EQ(devices::MidiInput::open(8, recorder_.callback(), &error), nullptr);
    EXPECT_THAT(error, ::testing::HasSubstr("midi8.name: not a regular file"));
}

// ---- an input that goes away and comes back ---------------------------------------------

class ReturningStream : public MidiStreamInputTest {
protected:
    // midi0 -> <name>, a FIFO elsewhere in the directory.
    void pointMidi0At(const std::string& name) const {
        // The link is made under another name and then renamed over midi0. symlink() cannot
        // replace an existing entry, and removing midi0 first would leave a moment in which a
        // watcher finds nothing there.
        const auto link = dir_.file("midi0.new");
        ASSERT_EQ(::symlink(dir_.file(name).c_str(), link.c_str()), 0);
        ASSERT_EQ(::rename(link.c_str(), dir_.file("midi0").c_str()), 0);
    }
    std::string goneLine(const std::string& why) const {
        return "MIDI input 0 went away (" + dir_.file("midi0").string() + ": " + why +
               "); waiting for it to come back";
    }
    std::string backLine() const { return "MIDI input 0 is back (" + dir_.file("midi0").string() + ")"; }
};

TEST_F(ReturningStream, ALinkLeftDanglingAndRepointedLaterIsGoneAndThenBack) {
    makeFifo("first");
    pointMidi0At("first");
    auto input = devices::MidiInput::open(0, recorder_.callback(), nullptr, recorder_.notice());
    ASSERT_NE(input, nullptr);
    input->start();
    writeAndLeave("first", {0x90, 0x3C, 0x64});
    ASSERT_TRUE(recorder_.waitForCount(1));

    // The link stays and now leads nowhere. The reader's open descriptor survives the unlink, so
    // the loss shows up only by looking at the path again.
    ASSERT_EQ(::unlink(dir_.file("first").c_str()), 0);
    ASSERT_TRUE(recorder_.waitForNotices(1));
    EXPECT_THAT(recorder_.notices(), ElementsAre(goneLine("No such file or directory")));

    makeFifo("second");
    pointMidi0At("second");
    // The writer below must wait for this notice: until the input has opened the new FIFO, its
    // non-blocking open would fail.
    ASSERT_TRUE(recorder_.waitForNotices(2));
    EXPECT_EQ(recorder_.notices().back(), backLine());
    // The reader has the new FIFO open now: a non-blocking writer gets in at once.
    writeAndLeave("second", {0x91, 0x3D, 0x65});
    ASSERT_TRUE(recorder_.waitForCount(2));
    EXPECT_THAT(recorder_.messages(), ElementsAre(0x643C90U, 0x653D91U));
    // Still two: the writer that came and left after the return adds no notice.
    EXPECT_EQ(recorder_.notices().size(), 2U);
}

TEST_F(ReturningStream, ALinkRepointedAtOnceIsLeftForTheNewTarget) {
    makeFifo("first");
    makeFifo("second");
    pointMidi0At("first");
    auto input = devices::MidiInput::open(0, recorder_.callback(), nullptr, recorder_.notice());
    ASSERT_NE(input, nullptr);
    input->start();
    pointMidi0At("second");
    ASSERT_TRUE(recorder_.waitForNotices(2));
    // midi0 existed throughout, so the reason is the changed target and not a missing file. Even
    // an immediate switch is reported as a pair of lines, gone and then back.
    EXPECT_THAT(recorder_.notices(), ElementsAre(goneLine("it names another file now"), backLine()));
    writeAndLeave("second", {0xB0, 0x07, 0x64});
    ASSERT_TRUE(recorder_.waitForCount(1));
    EXPECT_THAT(recorder_.messages(), ElementsAre(0x6407B0U));
}

TEST_F(ReturningStream, ClosingWhileGoneEndsTheReaderPromptly) {
    makeFifo("first");
    pointMidi0At("first");
    auto input = devices::MidiInput::open(0, recorder_.callback(), nullptr, recorder_.notice());
    ASSERT_NE(input, nullptr);
    input->start();
    ASSERT_EQ(::unlink(dir_.file("first").c_str()), 0);
    ASSERT_TRUE(recorder_.waitForNotices(1));
    input->close();
    // Closing while waiting ends the input quietly, without a line saying that it is back.
    EXPECT_EQ(recorder_.notices().size(), 1U);
}

}  // namespace
