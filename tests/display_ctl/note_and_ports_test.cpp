// Notes written into a MIDI stream FIFO, and the port listing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_state_dir.h"
#include "display_ctl/store/midi_note.h"
#include "display_ctl/inspect/port_listing.h"
#include "platform/unique_descriptor_posix.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Follows a note from its numbers to the three MIDI bytes and on through a FIFO to a reader, then
// checks how ports are listed. The table compares the message builders and formatMessage with
// exact bytes; the stream tests create the FIFO with ensureFifo before sendToStream writes to it.
// The listing tests fill temporary directories with files, links and FIFOs that stand for devices,
// and pass in the sequencer's inputs as data, so no hardware is needed. The order of the listed
// lines is checked as well as their text.
struct MessageCase {
    bool on;
    // Counted from 0 to 15, as in the low four bits of the status byte.
    int channel;
    int note;
    int velocity;
    MidiMessage bytes;
    std::string text;
};

class NoteMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(NoteMessages, HaveTheExactBytes) {
    const MessageCase& c = GetParam();
    const MidiMessage message =
        c.on ? noteOnMessage(c.channel, c.note, c.velocity) : noteOffMessage(c.channel, c.note, c.velocity);
    EXPECT_EQ(message, c.bytes);
    EXPECT_EQ(formatMessage(message), c.text);
}

// The first byte is 0x90 for on or 0x80 for off, plus the channel: channel 3 on gives 0x93,
// channel 9 off gives 0x89. Note and velocity follow unchanged, 60 as 3C and 100 as 64. A note on
// with velocity 0 keeps its 0x9F status and is not turned into a note off.
INSTANTIATE_TEST_SUITE_P(Table, NoteMessages,
                         ::testing::Values(MessageCase{true, 0, 60, 100, {0x90, 0x3C, 0x64}, "90 3C 64"},
                                           MessageCase{true, 3, 83, 127, {0x93, 0x53, 0x7F}, "93 53 7F"},
                                           MessageCase{true, 15, 0, 0, {0x9F, 0x00, 0x00}, "9F 00 00"},
                                           MessageCase{false, 0, 60, 0, {0x80, 0x3C, 0x00}, "80 3C 00"},
                                           MessageCase{false, 9, 127, 64, {0x89, 0x7F, 0x40}, "89 7F 40"}));

// Reads exactly `count` bytes from `fd`, waiting up to 20 s for them.
std::vector<std::uint8_t> readBytes(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        // A timeout and an error both end the loop, and the caller then sees too few bytes instead
        // of a hang. The wait starts anew for each chunk.
        if (::poll(&ready, 1, 20000) <= 0) {
            break;
        }
        std::array<std::uint8_t, 16> chunk{};
        // Asks for no more than is still missing, so later bytes stay in the FIFO: with 3 of 6
        // read, at most 3 are requested.
        const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), count - bytes.size()));
        // 0 means that no writer has the FIFO open and it is empty; on the non-blocking
        // descriptor, an empty FIFO with a writer gives -1.
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

TEST(MidiStream, CreatesTheFifoAndWritesTheThreeBytesToItsReader) {
    TempStateDir dir;
    const fs::path path = midiStreamPath(dir.path(), 2);
    EXPECT_EQ(path, dir.file("midi2"));
    EXPECT_EQ(ensureFifo(path).outcome, FifoOutcome::created);
    EXPECT_TRUE(fs::is_fifo(path));
    // A second call accepts the FIFO already there, so callers can ensure it before each use.
    EXPECT_EQ(ensureFifo(path).outcome, FifoOutcome::existed);

    // The reader a MIDI bridge would hold; non-blocking so the open needs no writer.
    const platform::UniqueDescriptor reader{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(reader.valid());
    // The reader must be open before this call, or the outcome would be noReader. It stays open
    // over both sends, so the six bytes wait in the pipe until they are read together.
    EXPECT_EQ(sendToStream(path, noteOnMessage(0, 60, 100)).outcome, SendOutcome::sent);
    EXPECT_EQ(sendToStream(path, noteOffMessage(1, 60, 0)).outcome, SendOutcome::sent);
    EXPECT_THAT(readBytes(reader.get(), 6), ElementsAre(0x90, 0x3C, 0x64, 0x81, 0x3C, 0x00));
}

TEST(MidiStream, NoReaderIsReportedInsteadOfHanging) {
    TempStateDir dir;
    const fs::path path = dir.file("midi0");
    ASSERT_EQ(ensureFifo(path).outcome, FifoOutcome::created);
    // A blocking open for writing would wait here for a reader that never comes; the zero
    // milliseconds keep the test from waiting at all.
    EXPECT_EQ(sendToStream(path, noteOnMessage(0, 60, 100), std::chrono::milliseconds{0}).outcome,
              SendOutcome::noReader);
}

TEST(MidiStream, RefusesAnEntryThatIsNoFifo) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("midi0", "x"));
    const FifoResult file = ensureFifo(dir.file("midi0"));
    EXPECT_EQ(file.outcome, FifoOutcome::failed);
    EXPECT_EQ(file.error, dir.file("midi0").string() +
                              " exists and is not a FIFO (the bridge reads a device or file there); remove it to "
                              "feed notes from display_ctl");
    // A dangling link takes up the name but leads nowhere, so the error is the system's "No such
    // file or directory" and not the "is not a FIFO" message for the regular file above.
    fs::create_symlink("/nonexistent/midiC1D0", dir.file("midi1"));
    const FifoResult dangling = ensureFifo(dir.file("midi1"));
    EXPECT_EQ(dangling.outcome, FifoOutcome::failed);
    EXPECT_EQ(dangling.error, "cannot use " + dir.file("midi1").string() + ": No such file or directory");
}

TEST(PortListing, SerialDevicesByIdAndAdaptersInNumericOrder) {
    TempStateDir devRoot;
    // Only ttyACM and ttyUSB names with a number are expected back. ttyUSB2 must come before
    // ttyUSB10, although sorting by characters would put the 10 first.
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "tty1", "ttyUSBx"}) {
        ASSERT_TRUE(devRoot.writeFile(name, ""));
    }
    fs::create_directories(devRoot.file("serial/by-id"));
    // The target is relative to serial/by-id, so two steps up lead back to the root of this device
    // directory. ttyUSB7, the next link's target, does not exist.
    fs::create_symlink("../../ttyUSB2", devRoot.file("serial/by-id/usb-FTDI_FT232R_A1-if00-port0"));
    fs::create_symlink("../../ttyUSB7", devRoot.file("serial/by-id/usb-gone-if00"));
    // A link that resolves is listed with its canonical target, so the expected path must have the
    // links in the temporary directory's own path resolved too. The dangling link keeps its target
    // as written.
    const fs::path root = fs::canonical(devRoot.path());
    EXPECT_THAT(listSerialDevices(devRoot.path()),
                ElementsAre(devRoot.file("serial/by-id/usb-FTDI_FT232R_A1-if00-port0").string() + " -> " +
                                (root / "ttyUSB2").string(),
                            devRoot.file("serial/by-id/usb-gone-if00").string() + " -> ../../ttyUSB7 (missing)",
                            devRoot.file("ttyACM0").string(), devRoot.file("ttyUSB2").string(),
                            devRoot.file("ttyUSB10").string()));
    // A device directory that does not exist gives an empty list, not an error.
    EXPECT_THAT(listSerialDevices(devRoot.file("absent")), IsEmpty());
}

TEST(PortListing, StateDirectoryPortNamesWithDanglingLinksAndSpeeds) {
    TempStateDir dir;
    TempStateDir devices;
    ASSERT_TRUE(devices.writeFile("ttyUSB0", ""));
    fs::create_symlink(devices.file("ttyUSB0"), dir.file("COM3"));
    fs::create_symlink("/dev/ttyUSB9-unplugged", dir.file("COM4"));
    // The speed file adds "at 115200 baud" to COM3 and gets no line of its own; COM4 has none and
    // shows no speed. The files and the FIFO below must not appear among the port names.
    ASSERT_TRUE(dir.writeFile("COM3.speed", "115200\n"));
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_TRUE(dir.writeFile("user.txt", "1 2\n"));
    ASSERT_TRUE(dir.writeFile("notes.txt", "not a port\n"));
    ASSERT_EQ(ensureFifo(dir.file("midi0")).outcome, FifoOutcome::created);
    EXPECT_THAT(listStateDirPorts(dir.path()),
                ElementsAre("COM3 -> " + devices.file("ttyUSB0").string() + " at 115200 baud",
                            "COM4 -> /dev/ttyUSB9-unplugged (missing)"));
}

TEST(PortListing, EveryNumberWithWhatStandsForItAndEverySequencerInput) {
    TempStateDir dir;
    ASSERT_EQ(ensureFifo(dir.file("midi0")).outcome, FifoOutcome::created);
    ASSERT_TRUE(dir.writeFile("midi0.name", "Synth"));                  // the stream wins
    // Surrounding white space is cut off and case ignored. Both Launchkey inputs contain the text,
    // and the lower number, 1, is taken.
    ASSERT_TRUE(dir.writeFile("midi1.name", " launchkey mini midi\n"));  // two partial matches: the first
    ASSERT_TRUE(dir.writeFile("midi2.name", "synth:synth"));             // exact, ignoring case
    // Even a dangling link claims its number, so sequencer input 3 is not used for it.
    fs::create_symlink("/nonexistent/midiC1D0", dir.file("midi3"));
    // The sequencer's inputs end at 4, so 6 and 7 are listed only because of their name files; 5
    // has neither and gets no line.
    ASSERT_TRUE(dir.writeFile("midi6.name", "Piano"));
    fs::create_directory(dir.file("midi7.name"));
    // There is no number after "midi", so this entry must not show up in the list.
    ASSERT_TRUE(dir.writeFile("midix", ""));
    const std::vector<devices::MidiPortInfo> sequencer{{0, "Keystation 49:Keystation 49 MIDI 1", "20:0"},
                                                        {1, "Launchkey Mini:Launchkey Mini MIDI 1", "24:0"},
                                                        {2, "Launchkey Mini:Launchkey Mini MIDI 2", "24:1"},
                                                        {3, "Synth:Synth", "28:0"},
                                                        {4, "Synth:Synth Extra", "28:1"}};
    const std::string name1 = dir.file("midi1.name").string();
    // "in place of" appears where a number leads somewhere other than its own sequencer input:
    // number 2 goes to input 3 by name. Number 1 finds input 1 by name, so nothing is displaced
    // and the words are left out.
    EXPECT_THAT(
        listMidiPorts(dir.path(), sequencer),
        ElementsAre("0: " + dir.file("midi0").string() +
                        " (FIFO), in place of sequencer input 0: 20:0 Keystation 49:Keystation 49 MIDI 1",
                    "1: 24:0 Launchkey Mini:Launchkey Mini MIDI 1 (sequencer input 1), by the name \"launchkey mini "
                    "midi\" in " + name1,
                    "2: 28:0 Synth:Synth (sequencer input 3), by the name \"synth:synth\" in " +
                        dir.file("midi2.name").string() +
                        ", in place of sequencer input 2: 24:1 Launchkey Mini:Launchkey Mini MIDI 2",
                    "3: " + dir.file("midi3").string() +
                        " -> /nonexistent/midiC1D0 (missing), in place of sequencer input 3: 28:0 Synth:Synth",
                    "4: 28:1 Synth:Synth Extra",
                    "6: no sequencer input matches the name \"Piano\" in " + dir.file("midi6.name").string() +
                        " (input 6 cannot be opened)",
                    "7: " + dir.file("midi7.name").string() +
                        ": not a regular file (a directory) (input 7 cannot be opened)"));
}

TEST(PortListing, FormatsTitledSections) {
    // The three lists are serial devices, port names and MIDI inputs, in the order printed. The
    // empty middle one shows that a section keeps its title and says "(none)".
    const PortListing listing{{"/dev/ttyUSB0"}, {}, {"0: /s/midi0 (FIFO)"}};
    EXPECT_EQ(formatPortListing(listing, "/s"),
              "Serial devices:\n"
              "  /dev/ttyUSB0\n"
              "Port names in /s:\n"
              "  (none)\n"
              "MIDI inputs (midi_bridge --in <n>):\n"
              "  0: /s/midi0 (FIFO)\n");
}

}  // namespace
}  // namespace display_ctl
