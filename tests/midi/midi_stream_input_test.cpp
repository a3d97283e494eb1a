// The <state dir>/midi<n> stream backend, through the public MidiInput interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/midi_in.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace {

using ::testing::ElementsAre;

// One callback call as the Recorder saw it; the callback's fourth argument is not kept.
struct Delivery {
    int deviceId;
    unsigned message;
    std::uint32_t param1;
    std::thread::id thread;
};

// Collects callback calls made on the input's thread while the test thread reads them, so both
// sides take the mutex.
class Recorder {
public:
    // The returned function holds a bare pointer to this Recorder, which must therefore outlive
    // the input that calls it. In the tests the input is a local of the test body and goes before
    // the fixture's recorder_.
    platform::MidiCallback callback() {
        return [this](const platform::MidiInput& handle, unsigned message, std::uint32_t param1, std::uint32_t) {
            const std::scoped_lock lock(mutex_);
            deliveries_.push_back({handle.deviceId(), message, param1, std::this_thread::get_id()});
        };
    }
    // Returns a copy, so a caller can walk the list without the lock while new deliveries are
    // appended.
    std::vector<Delivery> deliveries() const {
        const std::scoped_lock lock(mutex_);
        return deliveries_;
    }
    std::vector<std::uint32_t> messages() const {
        std::vector<std::uint32_t> values;
        for (const auto& delivery : deliveries()) values.push_back(delivery.param1);
        return values;
    }
    // Also true when more than `count` have arrived; a test that needs the exact number must
    // compare the whole list afterwards.
    bool waitForCount(std::size_t count) const {
        return test_support::waitUntil([&] { return deliveries().size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<Delivery> deliveries_;
};

class MidiStreamInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // open() and listMidiInputs() take no directory, so this must be set before either is
        // called. It is process-wide and replaces an inherited value, which TearDown removes
        // rather than restores.
        ASSERT_FALSE(dir_.path().empty());
        ::setenv("TESSALINE_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TESSALINE_DIR"); }

    void makeFifo(const std::string& name) const { ASSERT_EQ(::mkfifo(dir_.file(name).c_str(), 0600), 0); }

    // Opens the FIFO as a writer (the input's read end is open, so this never blocks),
    // writes `bytes` and closes it again.
    void writeAndLeave(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging the
        // test.
        const int fd = ::open(dir_.file(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    test_support::TempStateDir dir_;
    Recorder recorder_;
};

TEST_F(MidiStreamInputTest, DeliversParsedMessagesOnItsOwnThreadWithThePortNumberAsId) {
    makeFifo("midi4");
    std::string error;
    auto input = platform::MidiInput::open(4, recorder_.callback(), &error);
    ASSERT_NE(input, nullptr) << error;
    EXPECT_EQ(input->deviceId(), 4);
    input->start();

    // F8 is a real-time byte and yields no delivery. 3E 20 has no status byte and reuses the 90
    // before it (running status). C1 takes a single data byte, so eight bytes make three messages.
    writeAndLeave("midi4", {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x20, 0xC1, 0x05});
    ASSERT_TRUE(recorder_.waitForCount(3));
    // The status is the lowest byte, then the first and second data bytes: 90 3C 64 becomes
    // 0x643C90, and C1 05 leaves the third byte 0.
    EXPECT_THAT(recorder_.messages(), ElementsAre(0x643C90U, 0x203E90U, 0x0005C1U));
    for (const auto& delivery : recorder_.deliveries()) {
        EXPECT_EQ(delivery.deviceId, 4);
        EXPECT_EQ(delivery.message, platform::kMidiData);
        EXPECT_NE(delivery.thread, std::this_thread::get_id());
    }
    input->stop();
    input->close();
}

TEST_F(MidiStreamInputTest, ANewWriterFollowsOneThatLeft) {
    makeFifo("midi0");
    auto input = platform::MidiInput::open(0, recorder_.callback());
    ASSERT_NE(input, nullptr);
    input->start();

    writeAndLeave("midi0", {0x80, 0x3C, 0x00});
    ASSERT_TRUE(recorder_.waitForCount(1));
    // The first writer has closed by now, so this test holds no write end in between; an input
    // that took that for the end of the stream would miss this message.
    writeAndLeave("midi0", {0xB0, 0x07, 0x64});
    ASSERT_TRUE(recorder_.waitForCount(2));
    writeAndLeave("midi0", {0xE0, 0x00, 0x40});
    ASSERT_TRUE(recorder_.waitForCount(3));
    EXPECT_THAT(recorder_.messages(), ElementsAre(0x003C80U, 0x6407B0U, 0x4000E0U));
}

TEST_F(MidiStreamInputTest, OnlyAFifoOrASoundDeviceIsAStream) {
    // A plain file, a memory device that never ends, a directory: failed opens,
    // never read (a link to /dev/zero would otherwise spin a core).
    ASSERT_TRUE(dir_.writeFile("midi2", std::string("\x90\x3C\x64", 3)));
    // /dev/zero is a character device, so being one is not enough to be accepted, and the check
    // has to look through the link.
    ASSERT_EQ(::symlink("/dev/zero", dir_.file("midi4").c_str()), 0);
    std::filesystem::create_directory(dir_.file("midi6"));
    for (const int port : {2, 4, 6}) {
        std::string error;
        EXPECT_EQ(platform::MidiInput::open(port, recorder_.callback(), &error), nullptr) << port;
        EXPECT_THAT(error, ::testing::HasSubstr("not a MIDI stream")) << port;
    }
}

TEST_F(MidiStreamInputTest, CloseEndsAReaderThatWaitsForAWriter) {
    makeFifo("midi1");
    auto input = platform::MidiInput::open(1, recorder_.callback());
    ASSERT_NE(input, nullptr);
    input->start();
    input->stop();
    input->close();
    input->close();  // a second close is harmless
    // The recorder keeps calls with any message value, so this also shows that opening, starting
    // and closing make no callback.
    EXPECT_TRUE(recorder_.deliveries().empty());
}

TEST_F(MidiStreamInputTest, ADanglingEntryIsAFailedOpenNotTheSequencer) {
    ASSERT_EQ(::symlink((dir_.path() / "gone").c_str(), dir_.file("midi3").c_str()), 0);
    std::string error;
    EXPECT_EQ(platform::MidiInput::open(3, recorder_.callback(), &error), nullptr);
    // The entry's name in the error shows that the failure concerns the link itself.
    EXPECT_THAT(error, ::testing::HasSubstr("midi3"));
}

TEST_F(MidiStreamInputTest, AMissingEntryWithoutASequencerIsAFailedOpen) {
    // No /dev/snd on these machines: the ALSA sequencer cannot be opened either.
    std::string error;
    EXPECT_EQ(platform::MidiInput::open(9, recorder_.callback(), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(MidiStreamInputTest, ListsTheStreamEntriesWithTheirNumbers) {
    // As text "midi12" sorts before "midi5", so the expected 5, 12 requires ordering by number.
    makeFifo("midi5");
    makeFifo("midi12");
    // Neither this name nor midiX carries a number, so neither may be listed.
    ASSERT_TRUE(dir_.writeFile("midi", ""));
    ASSERT_TRUE(dir_.writeFile("midiX", ""));
    std::vector<int> numbers;
    for (const auto& port : platform::listMidiInputs()) numbers.push_back(port.number);
    EXPECT_THAT(numbers, ElementsAre(5, 12));
}

}  // namespace
