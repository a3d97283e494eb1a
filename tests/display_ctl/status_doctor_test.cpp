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

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"
#include "display_ctl/cli.h"
#include "display_ctl/doctor.h"
#include "display_ctl/status.h"
#include "platform/unique_descriptor_posix.h"
#include "display_sim/display_simulator.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;
using ::testing::HasSubstr;

class Installation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    int run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--dir", dir.path().string()});
        out.str("");
        err.str("");
        return runDisplayCtl(args, env);
    }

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
    Environment env{.out = out,
                    .err = err,
                    .in = in,
                    .defaultStateDir = "/nonexistent/default-state-dir",
                    .devRoot = "/nonexistent/dev",
                    .systemMidiInputs = [] {
                        return std::vector<platform::MidiPortInfo>{{0, "Keyboard 20:0"}, {1, "Pads 24:0"}};
                    }};
};

bool hasFinding(const std::vector<Finding>& findings, Severity severity, const std::string& part) {
    return std::any_of(findings.begin(), findings.end(), [&](const Finding& finding) {
        return finding.severity == severity && finding.what.find(part) != std::string::npos;
    });
}

TEST(LockTable, FindsTheHolderByDeviceNumberAndInode) {
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 700 08:01:1234 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 4343 00:05:87 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 99 00:1a:87 0 EOF\n"
        "garbage\n";
    EXPECT_EQ(lockHolderIn(table, makedev(0, 5), 87), 4242);
    EXPECT_EQ(lockHolderIn(table, makedev(0, 0x1a), 87), 99);  // minor numbers are hexadecimal
    EXPECT_EQ(lockHolderIn(table, makedev(8, 1), 1234), 700);
    EXPECT_EQ(lockHolderIn(table, makedev(0, 5), 88), std::nullopt);
    EXPECT_EQ(lockHolderIn("", makedev(0, 5), 87), std::nullopt);
}

TEST_F(Installation, StatusShowsModePatternPortsAndMidiInputs) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    ASSERT_TRUE(dir.writeFile("user.txt", "1 2\n"));
    ASSERT_EQ(::symlink("/nonexistent/ttyUSB7", dir.file("COM9").c_str()), 0);
    ASSERT_TRUE(dir.writeFile("COM9.speed", " 115200\n"));
    ASSERT_EQ(::mkfifo(dir.file("midi1").c_str(), 0600), 0);
    ASSERT_TRUE(dir.writeFile("midi2.name", "Pads\n"));
    const auto sim = simulator();
    ASSERT_TRUE(sim);

    const InstallationStatus status = collectStatus(dir.path(), env);
    EXPECT_TRUE(status.stateDir.isDirectory);
    EXPECT_EQ(status.mode.text, "1\\n");
    EXPECT_TRUE(status.mode.bridgeLive);
    EXPECT_EQ(status.mode.playerMode, 1);
    EXPECT_TRUE(status.patternPending);
    ASSERT_EQ(status.ports.size(), 2U);
    EXPECT_EQ(status.ports[0].name, "COM3");
    EXPECT_EQ(status.ports[0].kind, DeviceKind::pseudoTerminal);
    EXPECT_EQ(status.ports[0].device, fs::canonical(sim->slavePath()));
    EXPECT_FALSE(status.ports[0].lock);
    EXPECT_EQ(status.ports[1].name, "COM9");
    EXPECT_EQ(status.ports[1].kind, DeviceKind::missing);
    EXPECT_EQ(status.ports[1].linkTarget, "/nonexistent/ttyUSB7");
    EXPECT_EQ(status.ports[1].speed, "115200");
    // The stream midi1 stands in for sequencer input 1; midi2.name makes
    // --in 2 open the pads, as the bridge decides it.
    ASSERT_EQ(status.midiInputs.size(), 3U);
    EXPECT_EQ(status.midiInputs[0].description, "Keyboard 20:0");
    EXPECT_EQ(status.midiInputs[1].number, 1);
    EXPECT_TRUE(status.midiInputs[1].stream);
    EXPECT_EQ(status.midiInputs[1].description,
              dir.file("midi1").string() + " (FIFO), in place of sequencer input 1: Pads 24:0");
    EXPECT_EQ(status.midiInputs[2].number, 2);
    EXPECT_FALSE(status.midiInputs[2].stream);
    EXPECT_THAT(status.midiInputs[2].description, HasSubstr("Pads 24:0 (sequencer input 1), by the name \"Pads\""));

    const auto json = nlohmann::json::parse(statusJson(status));
    EXPECT_EQ(json["mode"]["midi_bridge"], "live: sends the live row");
    EXPECT_EQ(json["user_pattern"]["pending"], true);
    EXPECT_EQ(json["ports"][1]["present"], false);
    EXPECT_EQ(json["ports"][1]["link"], "/nonexistent/ttyUSB7");
    EXPECT_EQ(json["midi_inputs"][1]["number"], 1);

    EXPECT_EQ(run({"status"}), 0);
    EXPECT_THAT(out.str(), HasSubstr("  COM9 -> /nonexistent/ttyUSB7: device not there, speed 115200\n"));
    EXPECT_THAT(out.str(), HasSubstr("  MIDI bridge:  live: sends the live row\n"));
    EXPECT_EQ(run({"status", "--json"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["ports"][0]["kind"], "pseudo-terminal");
}

TEST_F(Installation, StatusNamesTheProcessHoldingThePortWithoutOpeningIt) {
    const auto sim = simulator();
    ASSERT_TRUE(sim);
    const platform::UniqueDescriptor held{::open(sim->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(test_support::waitUntil([&] { return sim->openCount() == 1; }));

    const InstallationStatus status = collectStatus(dir.path(), env);
    ASSERT_EQ(status.ports.size(), 1U);
    ASSERT_TRUE(status.ports[0].lock);
    EXPECT_EQ(status.ports[0].lock->pid, ::getpid());
    EXPECT_FALSE(status.ports[0].lock->command.empty());
    EXPECT_EQ(sim->openCount(), 1U);

    const auto findings = diagnose(status, context());
    EXPECT_TRUE(hasFinding(findings, Severity::problem, "is held by " + status.ports[0].lock->command));
    EXPECT_TRUE(hasFinding(findings, Severity::note, "a simulated display"));
}

TEST_F(Installation, StatusOfAMissingStateDirectoryFails) {
    EXPECT_EQ(run({"--dir", dir.file("absent").string(), "status"}), 1);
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
    ASSERT_EQ(::chown(dir.path().c_str(), 0, audio->gr_gid), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/nonexistent/ttyUSB0", dir.file("COM3").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", dir.file("NUL").c_str()), 0);
    fs::create_directories(dir.file(".bin"));
    std::ofstream{dir.file(".bin") / "brltty"} << "";
    DoctorContext wanted = context();
    wanted.group = "dialout";

    const auto findings = diagnose(collectStatus(dir.path(), env), wanted);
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
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    DoctorContext wanted = context();
    wanted.installedStateDir = "/var/lib/tessaline";
    wanted.group = "no-such-group-here";

    const auto findings = diagnose(collectStatus(dir.path(), env), wanted);
    EXPECT_TRUE(hasFinding(findings, Severity::note, "is a private state directory")) << formatFindings(findings);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "has mode")) << formatFindings(findings);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "no group")) << formatFindings(findings);

    // The same directory as the installation's is checked in full.
    wanted.installedStateDir = dir.path();
    const auto installed = diagnose(collectStatus(dir.path(), env), wanted);
    EXPECT_TRUE(hasFinding(installed, Severity::problem, "has mode 700")) << formatFindings(installed);
    EXPECT_TRUE(hasFinding(installed, Severity::problem, "no group")) << formatFindings(installed);
}

TEST_F(Installation, DoctorIsContentWithASimulatedDisplay) {
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    const auto sim = simulator();
    ASSERT_TRUE(sim);
    DoctorContext wanted = context();
    // root is in group root: a service user in every group wanted.
    wanted.group = "root";
    wanted.serviceUser = "root";
    wanted.deviceGroups = {};

    const auto findings = diagnose(collectStatus(dir.path(), env), wanted);
    EXPECT_TRUE(healthy(findings)) << formatFindings(findings);
    EXPECT_THAT(formatFindings(findings), HasSubstr("No problems found.\n"));
}

TEST_F(Installation, DoctorReadsTheLatencyTimerAndTheModemManagerRule) {
    // A made-up adapter: the status of a real serial line, pointed at sysfs
    // and udev entries of the test's own.
    PortStatus port;
    port.name = "COM3";
    port.entry = "/dev/null";
    port.isLink = true;
    port.linkTarget = "/dev/serial/by-id/usb-FTDI-if00-port0";
    port.device = "/dev/ttyUSB0";
    port.kind = DeviceKind::serialLine;
    port.deviceName = "ttyUSB0";
    port.accessible = true;
    InstallationStatus status;
    status.stateDir = {dir.path(), true, true, "root", "root", 02775, true};
    status.mode.state = ModeFileState::integer;
    status.ports = {port};
    DoctorContext made = context();
    fs::create_directories(made.sysRoot / "class/tty/ttyUSB0/device");
    std::ofstream{made.sysRoot / "class/tty/ttyUSB0/device/latency_timer"} << "16\n";
    fs::create_directories(made.programDirs.front());
    std::ofstream{made.programDirs.front() / "ModemManager"} << "";

    auto findings = diagnose(status, made);
    EXPECT_TRUE(hasFinding(findings, Severity::problem, "latency timer is 16 ms")) << formatFindings(findings);
    EXPECT_TRUE(hasFinding(findings, Severity::problem, "ModemManager"));

    struct stat node {};
    ASSERT_EQ(::stat("/dev/null", &node), 0);
    fs::create_directories(made.udevData);
    std::ofstream{made.udevData / ("c" + std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)))}
        << "E:ID_SERIAL=FTDI\nE:ID_MM_DEVICE_IGNORE=1\n";
    std::ofstream{made.sysRoot / "class/tty/ttyUSB0/device/latency_timer"} << "1\n";
    findings = diagnose(status, made);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "latency timer")) << formatFindings(findings);
    EXPECT_FALSE(hasFinding(findings, Severity::problem, "ModemManager"));
}

TEST_F(Installation, PortWritesTheSpeedAndTheLink) {
    const auto sim = simulator("SIM");
    ASSERT_TRUE(sim);
    EXPECT_EQ(run({"port", "COM3", sim->slavePath().string(), "--speed=115200"}), 0) << err.str();
    EXPECT_EQ(out.str(), "COM3 -> " + sim->slavePath().string() + " at 115200 baud\n");
    EXPECT_EQ(fs::read_symlink(dir.file("COM3")), sim->slavePath());
    EXPECT_EQ(dir.readFile("COM3.speed"), "115200\n");
    // Re-pointing replaces the link in one step; a missing device is taken
    // (an unplugged adapter) with a note.
    EXPECT_EQ(run({"port", "COM3", "/nonexistent/serial/by-id/usb-X"}), 0);
    EXPECT_EQ(fs::read_symlink(dir.file("COM3")), "/nonexistent/serial/by-id/usb-X");
    EXPECT_THAT(err.str(), HasSubstr("is not there now"));
    EXPECT_EQ(dir.readFile("COM3.speed"), "115200\n");
    // Nothing temporary is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3U);  // COM3, COM3.speed, SIM
}

TEST_F(Installation, PortRefusesWhatIsNoPortAndBadArguments) {
    EXPECT_EQ(run({"port", "COM3", "/dev/null"}), 1);
    EXPECT_THAT(err.str(), HasSubstr("not a serial line"));
    EXPECT_FALSE(dir.exists("COM3"));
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
    EXPECT_FALSE(dir.exists("COM3.speed"));
}

TEST_F(Installation, VersionAndHelpOfTheNewCommands) {
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_THAT(out.str(), ::testing::StartsWith("display_ctl "));
    for (const std::string command : {"port", "status", "doctor"}) {
        EXPECT_EQ(run({command, "--help"}), 0);
        EXPECT_THAT(out.str(), HasSubstr("Usage: display_ctl [--dir DIR] " + command));
    }
}

}  // namespace
}  // namespace display_ctl
