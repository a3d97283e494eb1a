// The simulator never takes an operator's port entry unless told to, and puts
// back whatever it replaced.
#include "display_sim/port_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/temp_state_dir.h"

namespace {

namespace fs = std::filesystem;
using display_sim::PortEntry;
using test_support::TempStateDir;

// What the simulator does while it runs: its own link renamed over the entry.
void publishOwnLink(const TempStateDir& dir) {
    // Creating a symlink fails if the name is taken, whereas a rename replaces an existing link or
    // file in one step, so the link is made under a side name first. Its target need not exist.
    fs::create_symlink("/dev/pts/4094", dir.file(".COM3.sim"));
    fs::rename(dir.file(".COM3.sim"), dir.file("COM3"));
}

// The entry as "<kind>:<link target or content>", to compare before and after.
std::string describe(const TempStateDir& dir) {
    const fs::path entry = dir.file("COM3");
    // Looks at the entry itself without following it, so a dangling link is described by its
    // target and not as missing.
    const fs::file_status status = fs::symlink_status(entry);
    if (!fs::exists(status)) return "missing";
    if (fs::is_symlink(status)) return "link:" + fs::read_symlink(entry).string();
    if (fs::is_directory(status)) return "directory";
    if (fs::is_fifo(status)) return "fifo";
    return "file:" + dir.readFile("COM3").value_or("?");
}

// Counts by number, not by name, so that an entry left behind is noticed whatever it is called.
std::size_t entryCount(const TempStateDir& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++count;
    return count;
}

struct EntryCase {
    const char* name;
    std::function<void(const TempStateDir&)> make;
    bool replacedWithoutForce;
};

class PortEntryClaim : public testing::TestWithParam<EntryCase> {};

// Each round gets a new directory, so the forced claim does not start from what the unforced one
// left.
TEST_P(PortEntryClaim, ReplacesOnlyWhatIsNobodysPortAndPutsItBack) {
    for (const bool force : {false, true}) {
        const TempStateDir dir;
        ASSERT_FALSE(dir.path().empty());
        GetParam().make(dir);
        const std::string before = describe(dir);
        const std::size_t entries = entryCount(dir);
        {
            // The inner scope matters: the original entry comes back when the claim is destroyed,
            // so the comparison with the earlier state has to stand after the closing brace.
            std::string error;
            std::optional<PortEntry> claimed = PortEntry::claim(dir.file("COM3"), force, &error);
            const bool replaced = force || GetParam().replacedWithoutForce;
            ASSERT_EQ(claimed.has_value(), replaced) << error;
            if (!claimed) {
                EXPECT_NE(error.find("not replacing it"), std::string::npos) << error;
                EXPECT_EQ(describe(dir), before);
                // A refused claim holds nothing to put back, so the entry must be unchanged
                // already at this point.
                continue;
            }
            if (describe(dir) == "directory") fs::remove(dir.file("COM3"));  // never: renamed aside
            publishOwnLink(dir);
        }
        EXPECT_EQ(describe(dir), before) << (force ? "with --force" : "without");
        EXPECT_EQ(entryCount(dir), entries) << "something was left aside";
    }
}

// Without force, only a free name or a link whose target is missing gives way here; a link to an
// existing device, a file, a directory and a fifo are refused. The dangling case relies on the
// machine having no /dev/ttyUSB77.
INSTANTIATE_TEST_SUITE_P(
    Entries, PortEntryClaim,
    testing::Values(
        EntryCase{"Missing", [](const TempStateDir&) {}, true},
        EntryCase{"DanglingLink", [](const TempStateDir& d) { fs::create_symlink("/dev/ttyUSB77", d.file("COM3")); },
                  true},
        EntryCase{"LinkToThePseudoTerminalMaster",
                  [](const TempStateDir& d) { fs::create_symlink("/dev/ptmx", d.file("COM3")); }, false},
        EntryCase{"OperatorsLinkToADevice",
                  [](const TempStateDir& d) { fs::create_symlink("/dev/null", d.file("COM3")); }, false},
        EntryCase{"RegularFile", [](const TempStateDir& d) { d.writeFile("COM3", "operator's notes"); }, false},
        EntryCase{"Directory", [](const TempStateDir& d) { fs::create_directory(d.file("COM3")); }, false},
        EntryCase{"Fifo", [](const TempStateDir& d) { ::mkfifo(d.file("COM3").c_str(), 0600); }, false}),
    [](const testing::TestParamInfo<EntryCase>& param) { return param.param.name; });

// A link to a live pseudo-terminal slave gives way without force, unlike the links to /dev/ptmx
// and /dev/null in the table, and has to come back with the same target.
TEST(PortEntryClaim, AReplacedLinkToAPseudoTerminalComesBack) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a buffer that later calls may overwrite, hence the copy. The master stays
    // open until after the last check, because closing it would remove the slave's device and turn
    // the link into a dangling one, which is a different case.
    const std::string slave = ::ptsname(master);
    fs::create_symlink(slave, dir.file("COM3"));
    {
        std::string error;
        std::optional<PortEntry> claimed = PortEntry::claim(dir.file("COM3"), false, &error);
        ASSERT_TRUE(claimed) << error;
        publishOwnLink(dir);
    }
    EXPECT_EQ(describe(dir), "link:" + slave);
    ::close(master);
}

}  // namespace
