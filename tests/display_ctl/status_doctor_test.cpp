// The status collection, the doctor's checks and the port command, in-process
// against a temporary state directory and a simulated display's
// pseudo-terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"
#include "display_ctl/cli/cli.h"
#include "display_ctl/inspect/doctor.h"
#include "display_ctl/console/listen_socket_posix.h"
#include "display_ctl/inspect/port_holder_posix.h"
#include "display_ctl/inspect/status.h"
#include "display_ctl/store/terminal_text.h"
#include "platform/unique_descriptor_posix.h"
#include "display_sim/display_simulator.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;
using ::testing::HasSubstr;

// Gives each test a state directory of its own and runs the command line in-process against it.
// Tests fill the directory, then look at it through run(), or through collectStatus() and
// diagnose(), whose findings depend on both the collected status and the DoctorContext.
class Installation : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test builds paths from an empty
    // directory name.
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // Puts --dir in front of the arguments, so a test can still give a later --dir of its own,
    // which then wins. Both output buffers are emptied first and hold only the latest run.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--dir", dir.path().string()});
        out.str("");
        err.str("");
        return runDisplayCtl(args, env);
    }

    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is reported
    // here and a null pointer returned. Callers assert on the result before using it, and own the
    // simulator from then on.
    std::unique_ptr<display_sim::DisplaySimulator> simulator(const std::string& port = "COM3") {
        display_sim::SimulatorOptions options;
        options.stateDir = dir.path();
        options.portName = port;
        std::string error;
        auto started = display_sim::DisplaySimulator::start(std::move(options), &error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // A made-up /sys, /run/udev/data and /proc for the doctor, so that no
    // check depends on the machine the test runs on.
    DoctorContext context() const {
        // None of these directories exists until a test creates it, so by default the doctor meets
        // an empty machine. Tests add just the entries they want found, or point a root at the
        // real one.
        DoctorContext made;
        made.sysRoot = dir.file(".sys");
        made.udevData = dir.file(".udev");
        made.procRoot = dir.file(".proc");
        made.programDirs = {dir.file(".bin")};
        // Checked as an installation's, not as a private one.
        made.installedStateDir = dir.path();
        return made;
    }

    TempStateDir dir;
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    // Refers to the three streams above and must stay declared after them, since members are
    // initialised in declaration order. The default directories do not exist, so a command that
    // ignored --dir could not reach a real installation.
    Environment env{.out = out,
                    .err = err,
                    .in = in,
                    .defaultStateDir = "/nonexistent/default-state-dir",
                    .devRoot = "/nonexistent/dev",
                    .systemMidiInputs = [] {
                        // The position in this list is the sequencer input's number: the keyboard
                        // is 0 and the pads are 1. The status test relies on that order.
                        return std::vector<devices::MidiPortInfo>{{0, "Keyboard 20:0"}, {1, "Pads 24:0"}};
                    }};
};

// Both the severity and the text must match within the same finding. Only its what is searched, so
// wording that stands in the fix is not found here.
bool hasFinding(const std::vector<Finding>& findings, Severity severity, const std::string& part) {
    return std::any_of(findings.begin(), findings.end(), [&](const Finding& finding) {
        return finding.severity == severity && finding.what.find(part) != std::string::npos;
    });
}

TEST(LockTable, FindsTheHolderByDeviceNumberAndInode) {
    // Inode 87 occurs on two devices, so the inode alone would not identify a holder. The row with
    // the arrow is a process still waiting for lock 2, and its pid 4343 must not be returned. The
    // last line has no fields to read and has to be passed over.
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 700 08:01:1234 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 4343 00:05:87 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 99 00:1a:87 0 EOF\n"
        "garbage\n";
    EXPECT_EQ(lockHolderIn(table, makedev(0, 5), 87), 4242);
    EXPECT_EQ(lockHolderIn(table, makedev(0, 0x1a), 87), 99);  // minor numbers are hexadecimal
    // A POSIX lock counts as well as a flock one. Unlike the device numbers, the inode is decimal.
    EXPECT_EQ(lockHolderIn(table, makedev(8, 1), 1234), 700);
    EXPECT_EQ(lockHolderIn(table, makedev(0, 5), 88), std::nullopt);
    EXPECT_EQ(lockHolderIn("", makedev(0, 5), 87), std::nullopt);
}

TEST_F(Installation, StatusShowsModePatternPortsAndMidiInputs) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    ASSERT_TRUE(dir.writeFile("user.txt", "1 2\n"));
    // The link's target does not exist, as with an unplugged adapter. The port must still be
    // listed, as missing.
    ASSERT_EQ(::symlink("/nonexistent/ttyUSB7", dir.file("COM9").c_str()), 0);
    ASSERT_TRUE(dir.writeFile("COM9.speed", " 115200\n"));
    ASSERT_EQ(::mkfifo(dir.file("midi1").c_str(), 0600), 0);
    ASSERT_TRUE(dir.writeFile("midi2.name", "Pads\n"));
    const auto sim = simulator();
    ASSERT_TRUE(sim);

    const InstallationStatus status = collectStatus(dir.path(), env);
    EXPECT_TRUE(status.stateDir.isDirectory);
    // The text is kept in escaped form: the file's newline appears as a backslash followed by n.
    EXPECT_EQ(status.mode.text, "1\\n");
    EXPECT_TRUE(status.mode.bridgeLive);
    EXPECT_EQ(status.mode.playerMode, 1);
    EXPECT_TRUE(status.patternPending);
    // COM3 is the simulator's entry and COM9 the dangling link. The mode, pattern, speed and MIDI
    // files beside them must not count as ports. The ports come sorted by name, which the indexes
    // below depend on.
    ASSERT_EQ(status.ports.size(), 2U);
    EXPECT_EQ(status.ports[0].name, "COM3");
    EXPECT_EQ(status.ports[0].kind, DeviceKind::pseudoTerminal);
    EXPECT_EQ(status.ports[0].device, fs::canonical(sim->slavePath()));
    // The running simulator does not itself count as a holder of the port.
    EXPECT_FALSE(status.ports[0].lock);
    EXPECT_EQ(status.ports[1].name, "COM9");
    EXPECT_EQ(status.ports[1].kind, DeviceKind::missing);
    EXPECT_EQ(status.ports[1].linkTarget, "/nonexistent/ttyUSB7");
    // The file holds a leading space and a newline, and both are trimmed.
    EXPECT_EQ(status.ports[1].speed, "115200");
    // The stream midi1 stands in for sequencer input 1; midi2.name makes
    // --in 2 open the pads, as the bridge decides it.
    ASSERT_EQ(status.midiInputs.size(), 3U);
    EXPECT_EQ(status.midiInputs[0].description, "Keyboard 20:0");
    EXPECT_EQ(status.midiInputs[1].number, 1);
    EXPECT_TRUE(status.midiInputs[1].stream);
    EXPECT_EQ(status.midiInputs[1].description,
              dir.file("midi1").string() + " (FIFO), in place of sequencer input 1: Pads 24:0");
    // The sequencer has only inputs 0 and 1. Number 2 is listed because midi2.name gives it a
    // meaning, so the pads appear both behind the FIFO and here.
    EXPECT_EQ(status.midiInputs[2].number, 2);
    EXPECT_FALSE(status.midiInputs[2].stream);
    EXPECT_THAT(status.midiInputs[2].description, HasSubstr("Pads 24:0 (sequencer input 1), by the name \"Pads\""));

    // Parsed rather than compared as text, so the order of keys and the spacing may change freely.
    const auto json = nlohmann::json::parse(statusJson(status));
    EXPECT_EQ(json["mode"]["midi_bridge"], "live: sends the live row");
    EXPECT_EQ(json["user_pattern"]["pending"], true);
    EXPECT_EQ(json["ports"][1]["present"], false);
    EXPECT_EQ(json["ports"][1]["link"], "/nonexistent/ttyUSB7");
    EXPECT_EQ(json["midi_inputs"][1]["number"], 1);

    // A port whose device is missing does not make status fail. It only reports, while judging is
    // left to the doctor.
    EXPECT_EQ(run({"status"}), 0);
    EXPECT_THAT(out.str(), HasSubstr("  COM9 -> /nonexistent/ttyUSB7: device not there, speed 115200\n"));
    EXPECT_THAT(out.str(), HasSubstr("  MIDI bridge:  live: sends the live row\n"));
    EXPECT_EQ(run({"status", "--json"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["ports"][0]["kind"], "pseudo-terminal");
}

TEST_F(Installation, StatusNamesTheProcessHoldingThePortWithoutOpeningIt) {
    const auto sim = simulator();
    ASSERT_TRUE(sim);
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. The
    // descriptor has to live to the end of the test, because closing it would release the lock
    // taken next.
    const platform::UniqueDescriptor held{::open(sim->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    // The simulator notices the open in its own time. Waiting for a count of 1 gives the later
    // check a settled starting point.
    ASSERT_TRUE(test_support::waitUntil([&] { return sim->openCount() == 1; }));

    const InstallationStatus status = collectStatus(dir.path(), env);
    ASSERT_EQ(status.ports.size(), 1U);
    ASSERT_TRUE(status.ports[0].lock);
    // The test process holds the lock itself, so the pid to expect is known without starting
    // another program.
    EXPECT_EQ(status.ports[0].lock->pid, ::getpid());
    EXPECT_FALSE(status.ports[0].lock->command.empty());
    // Still only the test's own open: collecting the status found the holder without opening the
    // line.
    EXPECT_EQ(sim->openCount(), 1U);

    const auto findings = diagnose(status, context());
    // The holder was already recorded in the status, so the doctor can name it even though its own
    // /proc is the empty made-up one.
    EXPECT_TRUE(hasFinding(findings, Severity::problem, "is held by " + status.ports[0].lock->command));
    EXPECT_TRUE(hasFinding(findings, Severity::note, "a simulated display"));
}

TEST_F(Installation, StatusOfAMissingStateDirectoryFails) {
    // The later --dir overrides the one that run() puts in front.
    EXPECT_EQ(run({"--dir", dir.file("absent").string(), "status"}), 1);
    // The whole output is compared: after the missing directory is reported, no sections on mode,
    // ports or inputs may follow. The explanation goes to the error stream.
    EXPECT_EQ(out.str(), "State directory: " + dir.file("absent").string() + " (missing)\n");
    EXPECT_THAT(err.str(), HasSubstr("does not exist"));
    const auto findings = diagnose(collectStatus(dir.file("absent"), env), context());
    EXPECT_TRUE(hasFinding(findings, Severity::problem, "does not exist"));
    EXPECT_EQ(run({"--dir", dir.file("absent").string(), "doctor"}), 1);
    EXPECT_THAT(out.str(), HasSubstr("fix: install the tessaline package (it makes it), or: sudo install -d -m 2775"));
}

TEST_F(Installation, DoctorFindsEachFault) {
    // The state directory of group audio where the context wants dialout;
    // both groups exist on every Debian system.
    const group* audio = ::getgrnam("audio");
    ASSERT_NE(audio, nullptr);
    // Needs root, like the other tests that change ownership. The group must differ from the
    // wanted one for the first problem to appear.
    ASSERT_EQ(::chown(dir.path().c_str(), 0, audio->gr_gid), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Two different port faults: a link whose device is absent, and a link to a device that exists
    // but is no serial line.
    ASSERT_EQ(::symlink("/nonexistent/ttyUSB0", dir.file("COM3").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", dir.file("NUL").c_str()), 0);
    fs::create_directories(dir.file(".bin"));
    // An empty file is enough, as the check goes by the name in the program directories. The
    // temporary stream closes at the end of the statement, so the file is there before the doctor
    // looks.
    std::ofstream{dir.file(".bin") / "brltty"} << "";
    DoctorContext wanted = context();
    wanted.group = "dialout";

    const auto findings = diagnose(collectStatus(dir.path(), env), wanted);
    // All of these must come from a single run, so one fault may not hide the next. The missing
    // mode.txt needs no preparation, since a new state directory has none.
    const std::vector<std::string> problems{
        "belongs to group 'audio', not 'dialout'", "has mode 755", "mode.txt is missing",
        "COM3 leads to /nonexistent/ttyUSB0, which is not there", "NUL leads to /dev/null, which is not a serial line",
        "brltty is installed"};
    for (const std::string& problem : problems) {
        EXPECT_TRUE(hasFinding(findings, Severity::problem, problem)) << problem << "\n" << formatFindings(findings);
    }
    EXPECT_FALSE(healthy(findings));
    EXPECT_THAT(formatFindings(findings), HasSubstr("  fix: display_ctl mode 0\n"));
}

TEST_F(Installation, DoctorLeavesTheGroupAndModeOfAPrivateStateDirectoryAlone) {
    // The demo's and the tests' own directory: made by mktemp (mode 700), it
    // belongs to the user and to no operators' group.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // With a mode file present, the missing-file problem stays out of this comparison.
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    DoctorContext wanted = context();
    // A path other than the directory under test is what makes that directory private. The group
    // below does not exist, so a group check that ran anyway would show itself as a problem.
    wanted.installedStateDir = "/var/lib/tessaline";
    wanted.group = "no-such-group-here";

    const auto findings = diagnose(collectStatus(dir.path(), env), wanted);
    EXPECT_TRUE(hasFinding(findings, Severity::note, "is a private state directory")) << formatFindings(findings);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "has mode")) << formatFindings(findings);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "no group")) << formatFindings(findings);

    // The same directory as the installation's is checked in full.
    wanted.installedStateDir = dir.path();
    // Only the installed path has changed between the two runs. The same mode 700 and the same
    // unknown group, passed over before, are now problems.
    const auto installed = diagnose(collectStatus(dir.path(), env), wanted);
    EXPECT_TRUE(hasFinding(installed, Severity::problem, "has mode 700")) << formatFindings(installed);
    EXPECT_TRUE(hasFinding(installed, Severity::problem, "no group")) << formatFindings(installed);
}

TEST_F(Installation, DoctorIsContentWithASimulatedDisplay) {
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    // The leading 2 is the setgid bit, which makes new files inherit the directory's group. The
    // rest lets the group write.
    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const auto sim = simulator();
    ASSERT_TRUE(sim);
    DoctorContext wanted = context();
    // root is in group root: a service user in every group wanted.
    wanted.group = "root";
    wanted.serviceUser = "root";
    // With no device groups wanted, the service user needs no membership beyond the group set
    // above.
    wanted.deviceGroups = {};

    // Owner, mode, group and mode file are now all as wanted. These are the things
    // DoctorFindsEachFault sets wrong, so no problem may remain.
    const auto findings = diagnose(collectStatus(dir.path(), env), wanted);
    EXPECT_TRUE(healthy(findings)) << formatFindings(findings);
    EXPECT_THAT(formatFindings(findings), HasSubstr("No problems found.\n"));
}

TEST_F(Installation, DoctorReadsTheLatencyTimerAndTheModemManagerRule) {
    // A made-up adapter: the status of a real serial line, pointed at sysfs
    // and udev entries of the test's own.
    PortStatus port;
    // The entry and the device name differ on purpose. The entry is a node that exists everywhere
    // and can be asked for its device number, while deviceName picks the directory under the
    // made-up sysfs.
    port.name = "COM3";
    port.entry = "/dev/null";
    port.isLink = true;
    port.linkTarget = "/dev/serial/by-id/usb-FTDI-if00-port0";
    port.device = "/dev/ttyUSB0";
    port.kind = DeviceKind::serialLine;
    port.deviceName = "ttyUSB0";
    port.accessible = true;
    InstallationStatus status;
    // A directory and mode file that give no cause for complaint, so the findings of interest come
    // from the port.
    status.stateDir = {dir.path(), true, true, "root", "root", 02775, true};
    status.mode.state = ModeFileState::integer;
    status.ports = {port};
    DoctorContext made = context();
    // The timer is looked up under class/tty, by the port's deviceName.
    fs::create_directories(made.sysRoot / "class/tty/ttyUSB0/device");
    std::ofstream{made.sysRoot / "class/tty/ttyUSB0/device/latency_timer"} << "16\n";
    fs::create_directories(made.programDirs.front());
    std::ofstream{made.programDirs.front() / "ModemManager"} << "";

    // No udev entry exists yet, so nothing tells ModemManager to keep off the adapter, and its
    // presence in the program directory is reported.
    auto findings = diagnose(status, made);
    EXPECT_TRUE(hasFinding(findings, Severity::problem, "latency timer is 16 ms")) << formatFindings(findings);
    EXPECT_TRUE(hasFinding(findings, Severity::problem, "ModemManager"));

    struct stat node {};
    // udev names its data files by device type and number. On Linux /dev/null is character device
    // 1:3, so the file written below is called c1:3. The number is taken from the node itself and
    // not from the ttyUSB0 name.
    ASSERT_EQ(::stat("/dev/null", &node), 0);
    fs::create_directories(made.udevData);
    std::ofstream{made.udevData / ("c" + std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)))}
        << "E:ID_SERIAL=FTDI\nE:ID_MM_DEVICE_IGNORE=1\n";
    // Opening the stream truncates the file, so the value 16 is replaced and not added to.
    std::ofstream{made.sysRoot / "class/tty/ttyUSB0/device/latency_timer"} << "1\n";
    // ModemManager is still installed in this second run. Its finding goes away because of the
    // ignore property in the udev entry.
    findings = diagnose(status, made);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "latency timer")) << formatFindings(findings);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "ModemManager"));
}

TEST_F(Installation, PortWritesTheSpeedAndTheLink) {
    // The simulator gets another name so that COM3 is free for the command to create.
    const auto sim = simulator("SIM");
    ASSERT_TRUE(sim);
    EXPECT_EQ(run({"port", "COM3", sim->slavePath().string(), "--speed=115200"}), 0) << err.str();
    EXPECT_EQ(out.str(), "COM3 -> " + sim->slavePath().string() + " at 115200 baud\n");
    EXPECT_EQ(fs::read_symlink(dir.file("COM3")), sim->slavePath());
    EXPECT_EQ(dir.readFile("COM3.speed"), "115200\n");
    // Re-pointing replaces the link in one step; a missing device is taken
    // (an unplugged adapter) with a note.
    EXPECT_EQ(run({"port", "COM3", "/nonexistent/serial/by-id/usb-X"}), 0);
    // read_symlink returns the target as written and does not need it to exist, which suits a link
    // to an absent device.
    EXPECT_EQ(fs::read_symlink(dir.file("COM3")), "/nonexistent/serial/by-id/usb-X");
    EXPECT_THAT(err.str(), HasSubstr("is not there now"));
    // The second command gave no --speed, so the speed set by the first one stays in force.
    EXPECT_EQ(dir.readFile("COM3.speed"), "115200\n");
    // Nothing temporary is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3U);  // COM3, COM3.speed, SIM
}

TEST_F(Installation, PortRefusesWhatIsNoPortAndBadArguments) {
    // A device that exists but is unsuitable gives exit status 1, while the usage errors below
    // give 2. An absent device would have been accepted, as the previous test shows.
    EXPECT_EQ(run({"port", "COM3", "/dev/null"}), 1);
    EXPECT_THAT(err.str(), HasSubstr("not a serial line"));
    EXPECT_FALSE(dir.exists("COM3"));
    // Each row pairs the arguments with a part of the message expected. Names used by other
    // entries of the state directory, such as mode.txt and midi0, are refused because a link there
    // would take their place.
    const std::vector<std::pair<std::vector<std::string>, std::string>> usages{
        {{"port", "COM3"}, "needs NAME and DEVICE, got 1 arguments"},
        {{"port", "mode.txt", "/dev/ttyUSB0"}, "is taken by another entry"},
        {{"port", "midi0", "/dev/ttyUSB0"}, "is taken by another entry"},
        {{"port", "a/b", "/dev/ttyUSB0"}, "must be a plain name"},
        {{"port", "COM3", "/dev/ttyUSB0", "--speed", "fast"}, "is not a line speed"},
        {{"port", "COM3", "/dev/ttyUSB0", "--speed"}, "--speed needs a line speed"},
        {{"port", "COM3", "/dev/ttyUSB0", "--baud=9600"}, "unknown option '--baud=9600'"},
        {{"status", "--yaml"}, "unknown option '--yaml'"},
        {{"doctor", "now"}, "takes no arguments"},
    };
    for (const auto& [args, problem] : usages) {
        EXPECT_EQ(run(args), 2) << args.front();
        EXPECT_THAT(err.str(), HasSubstr(problem));
    }
    // Checked after all the rows: a command refused for a bad speed or option must not have
    // written a speed file on the way.
    EXPECT_FALSE(dir.exists("COM3.speed"));
}

TEST_F(Installation, VersionAndHelpOfTheNewCommands) {
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_THAT(out.str(), ::testing::StartsWith("display_ctl "));
    for (const std::string command : {"port", "status", "doctor"}) {
        // Help is a success: it exits with 0 and goes to the output stream, not to the error
        // stream.
        EXPECT_EQ(run({command, "--help"}), 0);
        EXPECT_THAT(out.str(), HasSubstr("Usage: display_ctl [--dir DIR] " + command));
    }
}

// ---- who holds the console's address -------------------------------------

IpBytes ip(std::initializer_list<std::uint8_t> bytes) {
    // The size tells the families apart: 4 bytes for IPv4 and 16 for IPv6. std::copy does not
    // check bounds, so the list must fit into the array.
    IpBytes address;
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
    address.size = bytes.size();
    return address;
}
const IpBytes kLoopback = ip({127, 0, 0, 1});
const IpBytes kAny4 = ip({0, 0, 0, 0});
// Has the same zero bytes as kAny4 and differs from it only in size, so comparisons have to take
// the size into account.
const IpBytes kAny6 = ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const IpBytes kLoopback6 = ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// The IPv4 loopback as an IPv6 socket sees it, ::ffff:127.0.0.1.
const IpBytes kMappedLoopback = ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});

// The kernel's text as a little-endian machine prints it (words in host order).
constexpr const char* kProcNetTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F58 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1095 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:1F58 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 5000 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:XYZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5001 1\n"
    "   4: 0100007F:1F59 00000000:0000 0A\n"
    "garbage\n";
// Each group of eight digits is one 32-bit word in host order, so its bytes read backwards:
// 01000000 stands for 00 00 00 01, the end of ::1, and 0100007F for 127.0.0.1. Ports are plain
// hexadecimal: 0050 is 80.
constexpr const char* kProcNetTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F58 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   998        0 321 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 322 1 0000000000000000 100 0 0 10 0\n"
    "   2: 00000000000000000000000000000000:1F58 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    33        0 323 1 0000000000000000 100 0 0 10 0\n";

// Compares the fields one by one, so that a mismatch in any of them, the inode included, fails the
// case.
bool sameSocket(const ListeningSocket& a, const ListeningSocket& b) {
    return a.address == b.address && a.port == b.port && a.owner == b.owner && a.inode == b.inode;
}

TEST(ProcNetTcp, ListsTheListeningSocketsWithAddressPortOwnerAndInode) {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "the literal text is a little-endian kernel's";
    struct Case {
        const char* text;
        std::vector<ListeningSocket> sockets;
    };
    // State 0A means listening. In the first table 1F58 is port 8024 and 0016 is port 22. Row 2 is
    // an established connection (state 01), row 3 has a port that is not hexadecimal, and row 4
    // ends before its owner and inode, so two sockets remain.
    const Case cases[] = {
        // connected and malformed lines skipped
        {kProcNetTcp, {{kLoopback, 8024, 1000, 4711}, {kAny4, 22, 0, 1095}}},
        {kProcNetTcp6, {{kLoopback6, 8024, 998, 321}, {kMappedLoopback, 80, 0, 322}, {kAny6, 8024, 33, 323}}},
        {"", {}},
        {"  sl  local_address rem_address   st\n", {}},
    };
    for (const Case& c : cases) {
        const std::vector<ListeningSocket> sockets = parseListeningSockets(c.text);
        // Fatal on purpose: the loop below indexes both lists, and a shorter expected list would
        // be read past its end.
        ASSERT_EQ(sockets.size(), c.sockets.size()) << c.text;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            EXPECT_TRUE(sameSocket(sockets[i], c.sockets[i])) << c.text << " socket " << i;
        }
    }
}

TEST(ProcNetTcp, ReadsTheInodeOfASocketLinkOnly) {
    // The second case is the largest 64-bit number, so the whole range has to be read. Another
    // kind of link, a missing digit or bracket and a letter among the digits each give no inode,
    // rather than a partly read one.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"socket:[4711]", 4711}, {"socket:[18446744073709551615]", 18446744073709551615ULL},
        {"pipe:[4711]", std::nullopt}, {"socket:[]", std::nullopt}, {"socket:[47x1]", std::nullopt},
        {"socket:[4711", std::nullopt}, {"/dev/null", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [link, inode] : cases) EXPECT_EQ(socketInodeOfLink(link), inode) << link;
}

TEST(ProcNetTcp, AWildcardOrTheMappedFormBlocksTheAddress) {
    struct Case {
        IpBytes bound;
        IpBytes wanted;
        bool blocks;
    };
    const Case cases[] = {
        {kLoopback, kLoopback, true},        {kAny4, kLoopback, true},
        {ip({127, 0, 0, 2}), kLoopback, false}, {kAny6, kLoopback, true},
        {kMappedLoopback, kLoopback, true},  {kLoopback6, kLoopback, false},
        {kAny4, kLoopback6, false},          {kAny6, kLoopback6, true},
        {kLoopback6, kLoopback6, true},      {kMappedLoopback, kLoopback6, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(addressBlocks(cases[i].bound, cases[i].wanted), cases[i].blocks) << "case " << i;
    }
}

// The kernel shortens this name to 15 characters. Reading it from the same place as the holder's
// name keeps the two equal, whatever the test program is called. getline drops the newline.
std::string ownCommand() {
    std::ifstream comm{"/proc/self/comm"};
    std::string command;
    std::getline(comm, command);
    return command;
}

TEST_F(Installation, DoctorNamesTheProcessThatHoldsTheConsolesAddress) {
    std::string error;
    // Port 0 lets the kernel choose a free port, so the test cannot collide with a running
    // console. The port chosen is read back below.
    platform::UniqueDescriptor held = console::openListeningSocket("127.0.0.1", 0, error);
    ASSERT_TRUE(held.valid()) << error;
    const auto bound = console::boundAddressOf(held.get());
    ASSERT_TRUE(bound);
    const std::string pid = std::to_string(::getpid());

    const auto holder = findPortHolder("/proc", "127.0.0.1", bound->port);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_EQ(holder->command, ownCommand());
    EXPECT_EQ(holder->socket.owner, ::getuid());

    // Only /proc is the real one here. The other roots stay made up, so the machine's own devices
    // and programs add no findings.
    DoctorContext machine = context();
    machine.procRoot = "/proc";
    machine.consoleListen = "127.0.0.1:" + std::to_string(bound->port);
    const std::vector<Finding> findings = diagnose(collectStatus(dir.path(), env), machine);
    const auto finding = std::find_if(findings.begin(), findings.end(), [](const Finding& f) {
        return f.what.find("the console's address") != std::string::npos;
    });
    // Fatal, because the checks below dereference the iterator.
    ASSERT_NE(finding, findings.end()) << formatFindings(findings);
    EXPECT_EQ(finding->severity, Severity::problem);
    EXPECT_THAT(finding->what, HasSubstr("127.0.0.1:" + std::to_string(bound->port) + " is held by " + ownCommand() +
                                         " (pid " + pid + ","));
    // The pid in the advice must be the one in the finding. Ending the holder is only half of the
    // fix: the socket unit then has to be restarted to take the address.
    EXPECT_THAT(finding->fix, HasSubstr("kill " + pid));
    EXPECT_THAT(finding->fix, HasSubstr("systemctl restart tessaline-console.socket"));

    // Assigning an empty descriptor closes the old one, and the listening socket goes with it. The
    // same address must then give neither a holder nor a finding.
    held = platform::UniqueDescriptor{};  // let go: nobody holds it now
    EXPECT_FALSE(findPortHolder("/proc", "127.0.0.1", bound->port));
    EXPECT_FALSE(hasFinding(diagnose(collectStatus(dir.path(), env), machine), Severity::problem,
                            "the console's address"));
}

// A stranger who holds [::1] on the console's port gets the operator's
// browser when it tries ::1 first: doctor names it as it does for 127.0.0.1.
TEST_F(Installation, DoctorNamesWhoHoldsTheIpv6LoopbackOnTheConsolesPort) {
    if (!console::hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    std::string error;
    const platform::UniqueDescriptor held = console::openListeningSocket("::1", 0, error);
    ASSERT_TRUE(held.valid()) << error;
    const auto bound = console::boundAddressOf(held.get());
    ASSERT_TRUE(bound);
    DoctorContext machine = context();
    machine.procRoot = "/proc";
    // The name localhost covers both loopback addresses, so the holder of ::1 is looked for
    // although no IPv6 address is written here.
    machine.consoleListen = "localhost:" + std::to_string(bound->port);
    const std::vector<Finding> findings = diagnose(collectStatus(dir.path(), env), machine);
    EXPECT_TRUE(hasFinding(findings, Severity::problem,
                           "[::1]:" + std::to_string(bound->port) + " is held by " + ownCommand() + " (pid " +
                               std::to_string(::getpid()) + ","))
        << formatFindings(findings);
    // An address of its own is the only one looked at.
    machine.consoleListen = "127.0.0.1:" + std::to_string(bound->port);
    // The socket on ::1 is still held and the port is the same. Only the configured address has
    // changed, and with it what the doctor looks at.
    EXPECT_FALSE(hasFinding(diagnose(collectStatus(dir.path(), env), machine), Severity::problem,
                            "the console's address"));
}

TEST(TerminalText, ControlBytesAreWrittenOutAndTextStays) {
    // Newline is the one control character kept; tab and carriage return are written out.
    // Well-formed UTF-8 of two, three and four bytes passes, while cut, overlong and surrogate
    // sequences are escaped byte by byte. The explicit length 8 keeps the text after the NUL, and
    // the split literals stop \x9b from taking the digits of 31m into the escape.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain line\n", "plain line\n"},
        {"\x1b]52;c;SGVsbG8=\x07", "\\x1b]52;c;SGVsbG8=\\x07"},
        {"\x1b[2J\r\t", "\\x1b[2J\\x0d\\x09"},
        {std::string_view("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9"},
        {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},  // U+009B, the one-byte CSI
        {"raw \x9b" "31m", "raw \\x9b31m"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(terminalSafe(text), shown) << shown;
}

TEST_F(Installation, DoctorLeavesTheAddressToTheConsoleAndSystemd) {
    // The table below is written in the byte order of a little-endian kernel, so it would name
    // another address elsewhere.
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "the literal text is a little-endian kernel's";
    // A made-up /proc: one socket on the console's address, held by pid 42.
    fs::create_directories(dir.file(".proc/net"));
    struct Case {
        const char* command;  // empty: pid 42's descriptors are closed to us
        std::uint32_t owner;
        const char* finding;  // nullptr: none
    };
    // The command decides where it is known: display_ctl and systemd may hold the address under
    // any owner shown here. The third name is cut to the 15 characters that comm can hold. Without
    // a command the owner decides: root's socket is passed over, another user's is reported by
    // user alone.
    const Case cases[] = {
        {"display_ctl", 1000, nullptr},
        {"systemd", 0, nullptr},
        {"systemd-socket-", 1000, nullptr},
        {"nc", 1000, "127.0.0.1:8024 is held by nc (pid 42, user "},
        {"", 0, nullptr},  // root's: systemd's socket unit, as a non-root user sees it
        {"", 1000, "127.0.0.1:8024 is held by a process of user "},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left. Otherwise a case without a command would still find
        // the process of the one before.
        fs::remove_all(dir.file(".proc/42"));
        const std::string table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                                  "inode\n   0: 0100007F:1F58 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
                                  std::to_string(c.owner) + " 0 4711 1\n";
        ASSERT_TRUE(dir.writeFile(".proc/net/tcp", table));
        // With an empty command no directory for pid 42 is made, so the socket is in the table but
        // cannot be traced to a process.
        if (*c.command != '\0') {
            fs::create_directories(dir.file(".proc/42/fd"));
            ASSERT_TRUE(dir.writeFile(".proc/42/comm", std::string(c.command) + "\n"));
            // The target is not a real path and need not exist, since only the link's text is
            // read. It carries the inode from the table, which makes pid 42 the holder.
            fs::create_symlink("socket:[4711]", dir.file(".proc/42/fd/3"));
        }
        const std::vector<Finding> findings = diagnose(collectStatus(dir.path(), env), context());
        if (c.finding == nullptr) {
            EXPECT_FALSE(hasFinding(findings, Severity::problem, "the console's address"))
                << c.command << " " << c.owner << "\n" << formatFindings(findings);
        } else {
            EXPECT_TRUE(hasFinding(findings, Severity::problem, c.finding))
                << c.command << " " << c.owner << "\n" << formatFindings(findings);
        }
    }
}

}  // namespace
}  // namespace display_ctl
