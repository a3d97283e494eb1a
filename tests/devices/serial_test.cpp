// The POSIX serial backend against a real pseudo-terminal: the test plays the
// device on the master side, the port is opened as "COM5", a link in the
// test's state directory to the slave.
#include "devices/serial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/row_packet.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace {

using devices::ReadStatus;
using devices::SerialPort;
using devices::WriteStatus;
using test_support::PtyPair;
using test_support::ProcessEnv;
using test_support::TempStateDir;
using test_support::SlaveHandle;
using Bytes = std::vector<std::uint8_t>;

// Bytes a cooked line would eat or change: ^C (signal), LF and CR (mapped),
// XON/XOFF (flow control), DEL (erase) and a byte with the top bit set.
const Bytes kTroubleBytes{0x03, 0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF};

Bytes samplePacket() {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = common::kPlayerCommand;
    row.argument = common::kPlayerArgument;
    for (std::size_t c = 0; c < common::kColumns; ++c) row.onTimes[c] = static_cast<std::uint16_t>(0x0D0A + 0x0311 * c);
    const common::RowPacketBytes bytes = common::packRow(row);
    return {bytes.begin(), bytes.end()};
}

int exclusiveFlag(int fd) {
    int exclusive = -1;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) return -1;
    return exclusive;
}

void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class SerialPortTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ready());
        ASSERT_FALSE(dir.path().empty());
        std::filesystem::create_symlink(pty.slavePath(), dir.file("COM5"));
    }

    std::optional<SerialPort> openCom5(std::string* error = nullptr) { return SerialPort::open("COM5", error); }

    std::string failureFor(const std::string& reason) const {
        return "COM5 (" + dir.file("COM5").string() + "): " + reason;
    }

    // Collects `count` bytes from the port, chunk by chunk.
    static Bytes readFromPort(SerialPort& port, std::size_t count) {
        Bytes bytes;
        std::uint8_t chunk[64];
        while (bytes.size() < count) {
            const devices::ChunkRead got = port.readSome(chunk, test_support::kDefaultWaitLimit);
            if (got.status != ReadStatus::byte) break;
            bytes.insert(bytes.end(), chunk, chunk + got.count);
        }
        return bytes;
    }

    termios settingsOf(const SerialPort& port) const {
        termios settings{};
        EXPECT_EQ(::tcgetattr(static_cast<int>(port.descriptorNumber()), &settings), 0);
        return settings;
    }

    TempStateDir dir{ProcessEnv::exported};
    PtyPair pty;
};

TEST_F(SerialPortTest, PassesEveryByteUntouchedBothWays) {
    {
        SlaveHandle slave(pty.slavePath());
        termios cooked{};
        ASSERT_EQ(::tcgetattr(slave.fd(), &cooked), 0);
        ASSERT_NE(cooked.c_lflag & ECHO, 0U) << "a new pty starts cooked";
        ASSERT_NE(cooked.c_iflag & ICRNL, 0U);
    }
    auto port = openCom5();
    ASSERT_TRUE(port);
    Bytes bytes = kTroubleBytes;
    const Bytes packet = samplePacket();
    bytes.insert(bytes.end(), packet.begin(), packet.end());

    ASSERT_TRUE(pty.send(bytes));
    EXPECT_EQ(readFromPort(*port, bytes.size()), bytes);

    // Anything echoed by the line would reach the master ahead of these bytes,
    // and the closing marker shows nothing else follows them.
    Bytes expected = bytes;
    expected.push_back(0x5A);
    ASSERT_EQ(port->writeAll(bytes), WriteStatus::written);
    ASSERT_EQ(port->writeAll(Bytes{0x5A}), WriteStatus::written);
    EXPECT_EQ(pty.receive(expected.size()), expected);
}

TEST_F(SerialPortTest, MakesTheLineRawKeepsDtrOnCloseAndIgnoresModemLines) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    const termios settings = settingsOf(*port);
    EXPECT_EQ(settings.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0U);
    EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | PARMRK | BRKINT), 0U);
    EXPECT_EQ(settings.c_oflag & OPOST, 0U);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & HUPCL, 0U);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0U);
    EXPECT_NE(settings.c_cflag & CREAD, 0U);
    EXPECT_EQ(settings.c_cc[VMIN], 1);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
}

struct SpeedCase {
    const char* label;
    speed_t preset;                          // set on the line before the open
    std::optional<std::string> speedFile;    // content of COM5.speed, if any
    speed_t expected;
};

class SerialPortSpeedTest : public SerialPortTest, public testing::WithParamInterface<SpeedCase> {};

TEST_P(SerialPortSpeedTest, KeepsTheLineSpeedUnlessTheSpeedFileNamesOne) {
    const SpeedCase& c = GetParam();
    {
        SlaveHandle slave(pty.slavePath());
        termios settings{};
        ASSERT_EQ(::tcgetattr(slave.fd(), &settings), 0);
        ASSERT_EQ(::cfsetspeed(&settings, c.preset), 0);
        ASSERT_EQ(::tcsetattr(slave.fd(), TCSANOW, &settings), 0);
    }
    if (c.speedFile) writeTextFile(dir.file("COM5.speed"), *c.speedFile);

    std::string error;
    auto port = openCom5(&error);
    ASSERT_TRUE(port) << error;
    const termios settings = settingsOf(*port);
    EXPECT_EQ(::cfgetospeed(&settings), c.expected);
    EXPECT_EQ(::cfgetispeed(&settings), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialPortSpeedTest,
                         testing::Values(SpeedCase{"Preset9600Kept", B9600, std::nullopt, B9600},
                                         SpeedCase{"Preset57600Kept", B57600, std::nullopt, B57600},
                                         SpeedCase{"FileWith115200", B9600, "115200\n", B115200},
                                         SpeedCase{"FileWithoutLineEnd", B9600, "230400", B230400},
                                         SpeedCase{"FileWithBlanks", B115200, " 9600 \r\n", B9600}),
                         [](const testing::TestParamInfo<SpeedCase>& testCase) { return testCase.param.label; });

class SerialPortBadSpeedTest : public SerialPortTest, public testing::WithParamInterface<const char*> {};

TEST_P(SerialPortBadSpeedTest, RefusesToOpen) {
    const std::string content = GetParam();
    writeTextFile(dir.file("COM5.speed"), content);
    std::string error;
    EXPECT_FALSE(openCom5(&error));
    EXPECT_EQ(error, failureFor("unsupported line speed \"" + content + "\" in " +
                                dir.file("COM5.speed").string()));
    // A refused open leaves the line free for the next one.
    std::filesystem::remove(dir.file("COM5.speed"));
    EXPECT_TRUE(openCom5());
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialPortBadSpeedTest, testing::Values("fast", "12345", "", "-9600", "115200 baud"));

TEST_F(SerialPortTest, ASpeedEntryThatIsNoFileFailsTheOpenWithoutBlocking) {
    const std::filesystem::path speed = dir.file("COM5.speed");
    const std::vector<std::pair<std::function<void()>, std::string>> entries = {
        {[&] { ASSERT_EQ(::mkfifo(speed.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
        {[&] { std::filesystem::create_directory(speed); }, "not a regular file (a directory)"},
        {[&] { std::filesystem::create_symlink("/dev/zero", speed); }, "not a regular file (a character device)"},
        {[&] { std::filesystem::create_symlink(speed, speed); }, "cannot be opened"},
        {[&] { writeTextFile(speed, std::string(48 * 1024, '9')); }, "unsupported line speed"},
    };
    for (const auto& [make, reason] : entries) {
        make();
        std::string error;
        EXPECT_FALSE(openCom5(&error));
        EXPECT_THAT(error, testing::HasSubstr(reason));
        std::filesystem::remove(speed);
        EXPECT_TRUE(openCom5());
    }
}

TEST_F(SerialPortTest, SecondOpenIsRefusedWhileTheFirstHoldsThePort) {
    auto first = openCom5();
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(openCom5(&error));
    EXPECT_EQ(error, failureFor("Device or resource busy"));
    // The refused open must not take the holder's exclusive mode away with it.
    EXPECT_EQ(exclusiveFlag(static_cast<int>(first->descriptorNumber())), 1);

    first.reset();
    EXPECT_TRUE(openCom5(&error)) << error;
}

TEST_F(SerialPortTest, AnotherProgramsLockMakesTheOpenFail) {
    SlaveHandle other(pty.slavePath());
    ASSERT_EQ(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
    std::string error;
    EXPECT_FALSE(openCom5(&error));
    EXPECT_EQ(error, failureFor("Device or resource busy"));
}

// While another program holds the port, a waiting program keeps the
// descriptor of its last try and only asks for the lock again; once the lock
// is free the port is taken on that descriptor, set up as any open sets it up.
TEST_F(SerialPortTest, AWaitingOpenKeepsItsDescriptorAndTakesThePortOnceTheHolderLetsGo) {
    auto other = std::make_unique<SlaveHandle>(pty.slavePath());
    ASSERT_EQ(::flock(other->fd(), LOCK_EX | LOCK_NB), 0);
    devices::BusyPort waiting;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string error;
        bool busy = false;
        EXPECT_FALSE(SerialPort::open("COM5", &error, &busy, &waiting));
        EXPECT_TRUE(busy);
        EXPECT_EQ(error, failureFor("Device or resource busy"));
        EXPECT_TRUE(waiting.kept()) << "attempt " << attempt;
    }

    other.reset();
    std::string error;
    auto port = SerialPort::open("COM5", &error, nullptr, &waiting);
    ASSERT_TRUE(port) << error;
    EXPECT_FALSE(waiting.kept());
    const int fd = static_cast<int>(port->descriptorNumber());
    EXPECT_EQ(exclusiveFlag(fd), 1);
    EXPECT_EQ(settingsOf(*port).c_lflag & ICANON, 0U);
    const Bytes packet = samplePacket();
    ASSERT_EQ(port->writeAll(packet), WriteStatus::written);
    EXPECT_EQ(pty.receive(packet.size()), packet);
}

// The kept descriptor stands for the device the entry named: an entry that
// names something else by the next try goes the whole road again.
TEST_F(SerialPortTest, AWaitingOpenLooksAgainWhenTheEntryNamesSomethingElse) {
    SlaveHandle other(pty.slavePath());
    ASSERT_EQ(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
    devices::BusyPort waiting;
    ASSERT_FALSE(SerialPort::open("COM5", nullptr, nullptr, &waiting));
    ASSERT_TRUE(waiting.kept());

    const auto repoint = [&](const std::filesystem::path& target) {
        std::filesystem::remove(dir.file("COM5"));
        std::filesystem::create_symlink(target, dir.file("COM5"));
    };

    // Re-pointed at a free line: that line is the one opened.
    PtyPair second;
    ASSERT_TRUE(second.ready());
    repoint(second.slavePath());
    std::string error;
    auto port = SerialPort::open("COM5", &error, nullptr, &waiting);
    ASSERT_TRUE(port) << error;
    EXPECT_FALSE(waiting.kept());
    const Bytes packet = samplePacket();
    ASSERT_EQ(port->writeAll(packet), WriteStatus::written);
    EXPECT_EQ(second.receive(packet.size()), packet);
    port.reset();

    // Back at the held line, then at a plain file: refused by the port rule,
    // nothing kept.
    repoint(pty.slavePath());
    ASSERT_FALSE(SerialPort::open("COM5", nullptr, nullptr, &waiting));
    ASSERT_TRUE(waiting.kept());
    writeTextFile(dir.file("plain"), "x");
    repoint(dir.file("plain"));
    bool busy = true;
    EXPECT_FALSE(SerialPort::open("COM5", &error, &busy, &waiting));
    EXPECT_FALSE(busy);
    EXPECT_NE(error.find("not a serial port"), std::string::npos) << error;
    EXPECT_FALSE(waiting.kept());
}

TEST_F(SerialPortTest, ExclusiveModeIsTakenOnOpenAndGivenBackOnClose) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    EXPECT_EQ(exclusiveFlag(static_cast<int>(port->descriptorNumber())), 1);
    port.reset();
    // On a pty the flag would outlive the close and lock out every later open
    // by anyone but root.
    SlaveHandle after(pty.slavePath());
    ASSERT_GE(after.fd(), 0);
    EXPECT_EQ(exclusiveFlag(after.fd()), 0);
}

// The way out leaves the process unable to use a port again, so it runs in a
// child; the flag belongs to the line, which parent and child share.
TEST_F(SerialPortTest, ReleaseForExitGivesBackExclusiveModeOfOpenPorts) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        devices::releaseOpenPortsForExit();
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(exclusiveFlag(static_cast<int>(port->descriptorNumber())), 0);
}

TEST_F(SerialPortTest, WriteToALineHeldOffIsStuckWithinItsDeadline) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    SlaveHandle line(pty.slavePath());
    ASSERT_GE(line.fd(), 0);
    // Output held off as flow control does it: the line takes no bytes.
    ASSERT_EQ(::tcflow(line.fd(), TCOOFF), 0);
    const auto start = std::chrono::steady_clock::now();
    const WriteStatus status = port->writeAll(samplePacket());
    const auto took = std::chrono::steady_clock::now() - start;
    ::tcflow(line.fd(), TCOON);
    EXPECT_EQ(status, WriteStatus::stuck);
    // Line time of 56 bytes plus a second; well under the kernel's 30 s close.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// A pseudo-terminal reports no queued output, so its close finds the packet
// delivered at once even at 300 baud (a slow line's drain is tested against a
// paced queue in output_drain_test).
TEST_F(SerialPortTest, AClosePacketOnASlowPseudoTerminalIsDeliveredWithoutADrain) {
    writeTextFile(dir.file("COM5.speed"), "300\n");
    auto port = openCom5();
    ASSERT_TRUE(port);
    ASSERT_EQ(port->writeAll(samplePacket()), WriteStatus::written);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->close(), devices::CloseResult::delivered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(SerialPortTest, MovedPortKeepsTheLineAndClosesOnce) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    SerialPort moved = std::move(*port);
    port.reset();  // the moved-from shell must not close the line
    ASSERT_TRUE(pty.send(Bytes{common::kAck}));
    const devices::ByteRead got = moved.readByte(test_support::kDefaultWaitLimit);
    EXPECT_EQ(got.status, ReadStatus::byte);
    EXPECT_EQ(got.value, common::kAck);
}

TEST_F(SerialPortTest, ReadByteTimesOutWhenNothingArrives) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    EXPECT_EQ(port->readByte(std::chrono::milliseconds(30)).status, ReadStatus::timeout);
    EXPECT_EQ(port->readByte(std::chrono::milliseconds(0)).status, ReadStatus::timeout);
}

TEST_F(SerialPortTest, HangUpIsDeviceGoneForEveryReadNotATimeout) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    pty.closeMaster();
    // With a generous time-out, a timeout status would mean the hang-up went
    // unnoticed; every later read must say the same without waiting.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(port->readByte(test_support::kDefaultWaitLimit).status, ReadStatus::deviceGone);
    }
    std::uint8_t chunk[8];
    EXPECT_EQ(port->readSome(chunk, test_support::kDefaultWaitLimit).status, ReadStatus::deviceGone);
}

TEST_F(SerialPortTest, HangUpIsDeviceGoneForWriting) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    pty.closeMaster();
    EXPECT_EQ(port->writeAll(samplePacket()), WriteStatus::deviceGone);
}

TEST_F(SerialPortTest, WritesALargeBufferWholeWhileTheReaderIsSlow) {
    auto port = openCom5();
    ASSERT_TRUE(port);
    // Far more than the pty buffers, so the writer must wait for the reader.
    Bytes bytes(256 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);

    Bytes received;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + test_support::kDefaultWaitLimit;
        while (received.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd watch{pty.master(), POLLIN, 0};
            if (::poll(&watch, 1, 100) <= 0) continue;
            std::uint8_t chunk[61];  // small reads keep the writer waiting
            const ssize_t got = ::read(pty.master(), chunk, sizeof chunk);
            if (got > 0) received.insert(received.end(), chunk, chunk + got);
        }
    });
    const WriteStatus status = port->writeAll(bytes);
    reader.join();
    EXPECT_EQ(status, WriteStatus::written);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

// --- Names ---------------------------------------------------------------

enum class Entry { none, file, danglingLink };

struct ResolveCase {
    const char* label;
    const char* name;
    Entry entry;           // what <state dir>/<name> is
    const char* expected;  // "@" stands for the state directory
};

class ResolvePortPathTest : public testing::TestWithParam<ResolveCase> {
protected:
    TempStateDir dir{ProcessEnv::exported};
};

TEST_P(ResolvePortPathTest, MapsTheNameToWhatIsOpened) {
    const ResolveCase& c = GetParam();
    if (c.entry == Entry::file) writeTextFile(dir.file(c.name), "");
    if (c.entry == Entry::danglingLink) std::filesystem::create_symlink(dir.file("unplugged"), dir.file(c.name));
    std::string expected = c.expected;
    if (expected.starts_with("@")) expected = dir.path().string() + expected.substr(1);
    EXPECT_EQ(devices::resolvePortPath(c.name, dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ResolvePortPathTest,
    testing::Values(ResolveCase{"PathAsItStands", "/dev/x", Entry::none, "/dev/x"},
                    ResolveCase{"RelativePathAsItStands", "dev/x", Entry::none, "dev/x"},
                    ResolveCase{"StateDirEntryWins", "COM3", Entry::file, "@/COM3"},
                    ResolveCase{"DanglingLinkStillWins", "COM3", Entry::danglingLink, "@/COM3"},
                    ResolveCase{"Com1IsTtyS0", "COM1", Entry::none, "/dev/ttyS0"},
                    ResolveCase{"Com12IsTtyS11", "COM12", Entry::none, "/dev/ttyS11"},
                    ResolveCase{"BareNameUnderDev", "ttyUSB0", Entry::none, "/dev/ttyUSB0"},
                    ResolveCase{"EntryWinsForBareNames", "ttyUSB0", Entry::file, "@/ttyUSB0"},
                    ResolveCase{"Com0IsJustAName", "COM0", Entry::none, "/dev/COM0"},
                    ResolveCase{"ComWithoutNumberIsJustAName", "COM", Entry::none, "/dev/COM"},
                    ResolveCase{"ComWithSuffixIsJustAName", "COM3x", Entry::none, "/dev/COM3x"}),
    [](const testing::TestParamInfo<ResolveCase>& testCase) { return testCase.param.label; });

enum class Kind { none, fifo, plainFile, danglingLink, directory, link };

struct RefusalCase {
    const char* label;
    const char* name;
    Kind kind;             // what <state dir>/<name> is
    const char* path;      // the resolved path, "@" stands for the state directory
    const char* reason;
    const char* linkTarget = nullptr;  // for Kind::link
};

class RefusedOpenTest : public testing::TestWithParam<RefusalCase> {
protected:
    TempStateDir dir{ProcessEnv::exported};
};

TEST_P(RefusedOpenTest, FailsWithTheNamePathAndReason) {
    const RefusalCase& c = GetParam();
    const std::filesystem::path entry = dir.file(c.name);
    if (c.kind == Kind::fifo) {
        ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    }
    if (c.kind == Kind::plainFile) writeTextFile(entry, "not a tty\n");
    if (c.kind == Kind::danglingLink) std::filesystem::create_symlink(dir.file("unplugged"), entry);
    if (c.kind == Kind::directory) std::filesystem::create_directory(entry);
    if (c.kind == Kind::link) {
        if (!std::filesystem::exists(c.linkTarget)) GTEST_SKIP() << c.linkTarget << " is not on this machine";
        std::filesystem::create_symlink(c.linkTarget, entry);
    }
    std::string path = c.path;
    if (path.starts_with("@")) path = dir.path().string() + path.substr(1);

    std::string error;
    EXPECT_FALSE(SerialPort::open(c.name, &error));
    EXPECT_EQ(error, std::string(c.name) + " (" + path + "): " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedOpenTest,
    testing::Values(RefusalCase{"Fifo", "COM7", Kind::fifo, "@/COM7", "not a serial port (a FIFO)"},
                    RefusalCase{"PlainFile", "COM8", Kind::plainFile, "@/COM8",
                                "not a serial port (a regular file)"},
                    RefusalCase{"Directory", "COM6", Kind::directory, "@/COM6", "not a serial port (a directory)"},
                    RefusalCase{"LinkToDevZero", "COM5", Kind::link, "@/COM5",
                                "not a serial port (a character device of class \"mem\")", "/dev/zero"},
                    RefusalCase{"LinkToDevTty", "COM4", Kind::link, "@/COM4",
                                "not a serial port (/dev/tty, /dev/console or /dev/ptmx)", "/dev/tty"},
                    RefusalCase{"LinkToPtmx", "COM4", Kind::link, "@/COM4",
                                "not a serial port (/dev/tty, /dev/console or /dev/ptmx)", "/dev/ptmx"},
                    RefusalCase{"LinkToVirtualConsole", "COM4", Kind::link, "@/COM4",
                                "not a serial port (a virtual console)", "/dev/tty1"},
                    RefusalCase{"UnpluggedAdapter", "COM9", Kind::danglingLink, "@/COM9",
                                "No such file or directory"},
                    RefusalCase{"MissingPort", "COM99", Kind::none, "/dev/ttyS98", "No such file or directory"},
                    RefusalCase{"DeviceThatIsNoTty", "/dev/null", Kind::none, "/dev/null",
                                "not a serial port (a character device of class \"mem\")"}),
    [](const testing::TestParamInfo<RefusalCase>& testCase) { return testCase.param.label; });

TEST(OwnTerminal, TheProgramsOwnControllingTerminalIsNeverThePort) {
    TempStateDir dir{ProcessEnv::exported};
    PtyPair terminal;
    ASSERT_TRUE(terminal.ready());
    std::filesystem::create_symlink(terminal.slavePath(), dir.file("COM3"));
    // In a child of its own session the slave becomes its controlling terminal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setsid() < 0) ::_exit(2);
        const int controlling = ::open(terminal.slavePath().c_str(), O_RDWR);
        if (controlling < 0) ::_exit(3);
        std::string error;
        const bool opened = SerialPort::open("COM3", &error).has_value();
        ::_exit(!opened && error.ends_with("not a serial port (this program's own terminal)") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Anyone else may use the same pseudo-terminal as the port.
    EXPECT_TRUE(SerialPort::open("COM3").has_value());
}

}  // namespace
