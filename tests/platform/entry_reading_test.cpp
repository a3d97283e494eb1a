// Reading untrusted entries: every kind of entry the state directory may hold,
// read by the rules the programs use, never blocks and never opens anything
// but a regular file.
#include "platform/entry_reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/checked_open_posix.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_state_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryState;
using test_support::TempStateDir;

// The name under test, shared so that a row's `make` and the test bodies agree on the path without
// passing it around.
constexpr const char* kEntry = "entry";

// One row of the table: `make` builds the entry, `rule` says how it is read, `state` and `bytes`
// are what must come back. `name` becomes the end of the test's name, so it must be unique and
// hold only what GoogleTest accepts there: letters, digits and underscores.
struct EntryCase {
    const char* name;
    std::function<void(const TempStateDir&)> make;  // makes <dir>/entry
    platform::EntryRule rule;
    EntryState state;
    // Expected in the failing rows too: an entry over the bound still hands back its bytes up to
    // the bound, while the other failures hand back none.
    std::string bytes;
};

// The target is stored as given and need not exist, which the dangling link and the link to itself
// depend on.
void link(const TempStateDir& dir, const std::string& target) { fs::create_symlink(target, dir.file(kEntry)); }

std::vector<EntryCase> entryCases() {
    // The bound is 8 bytes: "12345678" fits exactly and is ok, while the nine bytes of "123456789"
    // give tooBig and are cut to the first 8. The two rules differ only in whether a symbolic link
    // is followed.
    const platform::EntryRule follow{8, true};
    const platform::EntryRule noFollow{8, false};
    return {
        {"RegularFile", [](const TempStateDir& d) { d.writeFile(kEntry, "0\n"); }, follow, EntryState::ok, "0\n"},
        {"EmptyFile", [](const TempStateDir& d) { d.writeFile(kEntry, ""); }, follow, EntryState::ok, ""},
        {"ExactlyTheBound", [](const TempStateDir& d) { d.writeFile(kEntry, "12345678"); }, follow, EntryState::ok,
         "12345678"},
        {"LongerThanTheBound", [](const TempStateDir& d) { d.writeFile(kEntry, "123456789"); }, follow,
         EntryState::tooBig, "12345678"},
        {"Missing", [](const TempStateDir&) {}, follow, EntryState::missing, ""},
        {"Fifo", [](const TempStateDir& d) { ::mkfifo(d.file(kEntry).c_str(), 0600); }, follow,
         EntryState::notRegular, ""},
        {"Directory", [](const TempStateDir& d) { fs::create_directory(d.file(kEntry)); }, follow,
         EntryState::notRegular, ""},
        {"LinkToDevZero", [](const TempStateDir& d) { link(d, "/dev/zero"); }, follow, EntryState::notRegular, ""},
        {"LinkToTerminal", [](const TempStateDir& d) { link(d, "/dev/tty"); }, follow, EntryState::notRegular, ""},
        {"DanglingLink", [](const TempStateDir& d) { link(d, d.file("gone").string()); }, follow,
         EntryState::cannotOpen, ""},
        {"LinkLoop", [](const TempStateDir& d) { link(d, d.file(kEntry).string()); }, follow, EntryState::cannotOpen,
         ""},
        {"LinkToFileFollowed",
         [](const TempStateDir& d) {
             // Followed, the link is judged by its target, a regular file, so the target's byte
             // comes back.
             d.writeFile("target", "7");
             link(d, d.file("target").string());
         },
         follow, EntryState::ok, "7"},
        {"LinkToFileNotFollowed",
         [](const TempStateDir& d) {
             // The same layout as the row before with only the rule changed: the link itself is
             // now judged, so it is notRegular although its target could be read.
             d.writeFile("target", "7");
             link(d, d.file("target").string());
         },
         noFollow, EntryState::notRegular, ""},
        {"DanglingLinkNotFollowed", [](const TempStateDir& d) { link(d, d.file("gone").string()); }, noFollow,
         EntryState::notRegular, ""},
    };
}

// Holds no state. Its parameterized cases run as the suite Entries/ReadEntry, so the plain TESTs
// below that also use the suite name ReadEntry do not mix two fixture classes in one suite.
class ReadEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(ReadEntry, ReadsByTheRule) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    GetParam().make(dir);
    // Coming back at all is part of the check: the Fifo row has no writer, and an ordinary
    // blocking open for reading would wait there for one.
    const platform::EntryReading reading = platform::readEntry(dir.file(kEntry), GetParam().rule);
    EXPECT_EQ(reading.state, GetParam().state) << reading.reason;
    EXPECT_EQ(reading.bytes, GetParam().bytes);
    // A missing entry counts as a normal answer, like ok, and carries no reason; the other states
    // must explain themselves.
    const bool saysWhy = reading.state != EntryState::ok && reading.state != EntryState::missing;
    EXPECT_EQ(reading.reason.empty(), !saysWhy);
    if (saysWhy) {
        // The reason has to fit on one line of output.
        EXPECT_EQ(reading.reason.find('\n'), std::string::npos);
        // rfind with position 0 matches only at the start, so a result of 0 means the reason
        // begins with the path that was asked for, even where a link points elsewhere.
        EXPECT_EQ(reading.reason.rfind(dir.file(kEntry).string(), 0), 0U) << reading.reason;
    }
}

// Turns a row into a test such as Entries/ReadEntry.ReadsByTheRule/Fifo, so a failure names its
// row.
INSTANTIATE_TEST_SUITE_P(Entries, ReadEntry, testing::ValuesIn(entryCases()),
                         [](const testing::TestParamInfo<EntryCase>& param) { return param.param.name; });

TEST(ReadEntry, AFileWithoutReadPermissionCannotBeOpened) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(dir.writeFile(kEntry, "0"));
    ::chmod(dir.file(kEntry).c_str(), 0);
    // Root reads everything: ask as an ordinary user, in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child answers through its exit status, since a failed expectation in it would not reach
    // the parent. Leaving by _exit runs no destructors, so the child's copy of `dir` does nothing
    // to the directory the parent still uses.
    if (child == 0) {
        constexpr uid_t kUser = test_support::kOrdinaryUser;
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group. Status 100 marks a failure to become the ordinary user.
        if (::geteuid() == 0 && (::setgid(kUser) != 0 || ::setuid(kUser) != 0)) ::_exit(100);
        ::_exit(static_cast<int>(platform::readEntry(dir.file(kEntry), {8, true}).state));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(EntryState::cannotOpen));
}

// The mode file is read again through the descriptor kept from the last
// read; one made unreadable meanwhile must read as a fresh start reads it,
// and readable again once mended. As the ordinary user (root reads every
// file), who owns the file and so may change its mode.
TEST(RereadEntry, AFileMadeUnreadableReadsAsAFreshOpenWould) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(dir.writeFile(kEntry, "1\n"));
    // Done before the fork, while the process can still have the privilege that a change of owner
    // needs. The child's chmod calls below work only because the file is then its own.
    ASSERT_EQ(::chown(dir.file(kEntry).c_str(), test_support::kOrdinaryUser, test_support::kOrdinaryUser), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kUser = test_support::kOrdinaryUser;
        if (::geteuid() == 0 && (::setgid(kUser) != 0 || ::setuid(kUser) != 0)) ::_exit(100);
        const fs::path path = dir.file(kEntry);
        const platform::EntryRule rule{8, true};
        // One object serves all three reads, because what it keeps from the first is what the
        // later ones are tested against.
        platform::RereadEntry entry;
        if (entry.read(path, rule).state != EntryState::ok) ::_exit(101);
        if (::chmod(path.c_str(), 0) != 0) ::_exit(102);
        // Permissions are checked when a file is opened, so a descriptor opened before the chmod
        // would still deliver "1\n". A reread that relied on it alone would end here with 103.
        const platform::EntryReading unreadable = entry.read(path, rule);
        if (unreadable.state != EntryState::cannotOpen || !unreadable.bytes.empty()) ::_exit(103);
        // The reason must match a fresh read word for word, so a caller cannot tell which way the
        // entry was read.
        if (unreadable.reason != platform::readEntry(path, rule).reason) ::_exit(104);
        if (::chmod(path.c_str(), 0644) != 0) ::_exit(105);
        // The failed read must not stick: the same object has to find the file again after its
        // mode is restored.
        const platform::EntryReading mended = entry.read(path, rule);
        ::_exit(mended.state == EntryState::ok && mended.bytes == "1\n" ? 0 : 106);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no ordinary user; 101 to 106: the step that failed";
}

TEST(ReadEntry, AFifoWithAWriterIsStillNotRead) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkfifo(dir.file(kEntry).c_str(), 0600), 0);
    // The reading end must be opened first: a non-blocking open for writing fails with ENXIO while
    // a FIFO has no reader.
    const platform::UniqueDescriptor reader(::open(dir.file(kEntry).c_str(), O_RDONLY | O_NONBLOCK));
    const platform::UniqueDescriptor writer(::open(dir.file(kEntry).c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(writer.valid());
    // Two bytes now wait in the FIFO, so a read of it would succeed at once; only its type can be
    // the ground for turning it down.
    ASSERT_EQ(::write(writer.get(), "0\n", 2), 2);
    EXPECT_EQ(platform::readEntry(dir.file(kEntry), {8, true}).state, EntryState::notRegular);
    char bytes[4] = {};
    // Both bytes must still be there. Had readEntry taken them, this non-blocking read would
    // return -1 instead of 2.
    EXPECT_EQ(::read(reader.get(), bytes, sizeof bytes), 2) << "the entry's bytes were taken";
}

TEST(ExamineEntry, TellsTheTypeWithoutReading) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkfifo(dir.file(kEntry).c_str(), 0600), 0);
    const platform::EntryReading fifo = platform::examineEntry(dir.file(kEntry), false);
    EXPECT_EQ(fifo.state, EntryState::notRegular);
    EXPECT_EQ(fifo.type, platform::EntryType::fifo);
    ASSERT_TRUE(dir.writeFile("file", "123"));
    const platform::EntryReading file = platform::examineEntry(dir.file("file"), false);
    // The file holds "123", yet the bytes stay empty: ok here says what the entry is, not that it
    // was read.
    EXPECT_EQ(file.state, EntryState::ok);
    EXPECT_TRUE(file.bytes.empty());
}

// ---- removing what was examined -------------------------------------------------

bool onlyEntryIs(const TempStateDir& dir, const std::string& name) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    // The iterator leaves out only "." and "..", so a hidden file left behind makes a second name
    // and the comparison fails.
    return names == std::vector<std::string>{name};
}

TEST(RemoveExaminedEntry, RemovesAFifoAndALinkAndLeavesNothingAside) {
    for (const bool fifo : {true, false}) {
        const TempStateDir dir;
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(dir.writeFile("keep", "x"));
        if (fifo) {
            ASSERT_EQ(::mkfifo(dir.file(kEntry).c_str(), 0600), 0);
        } else {
            // The link points at "keep", so the checks below also show that the link was removed
            // and not the file it leads to.
            fs::create_symlink(dir.file("keep"), dir.file(kEntry));
        }
        // Neither entry reads as ok under this rule, but the reading still identifies what was
        // examined, which is what the removal goes by.
        const platform::EntryReading examined = platform::readEntry(dir.file(kEntry), {8, false});
        EXPECT_TRUE(platform::removeExaminedEntry(dir.file(kEntry), examined));
        EXPECT_TRUE(onlyEntryIs(dir, "keep"));
        EXPECT_EQ(dir.readFile("keep"), "x");
    }
}

TEST(RemoveExaminedEntry, LeavesADirectory) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::create_directory(dir.file(kEntry));
    const platform::EntryReading examined = platform::readEntry(dir.file(kEntry), {8, false});
    // A directory is refused even though it is the very entry examined and is empty.
    EXPECT_FALSE(platform::removeExaminedEntry(dir.file(kEntry), examined));
    EXPECT_TRUE(fs::is_directory(dir.file(kEntry)));
}

TEST(RemoveExaminedEntry, PutsBackAnEntryPlacedAfterTheExamination) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(dir.writeFile(kEntry, "old"));
    // Must come before the second write: the reading then describes the old file while the name
    // already leads to the new one.
    const platform::EntryReading examined = platform::readEntry(dir.file(kEntry), {8, false});
    ASSERT_TRUE(dir.writeFile(kEntry, "new"));  // renamed over it, as the operator's tool does
    EXPECT_FALSE(platform::removeExaminedEntry(dir.file(kEntry), examined));
    EXPECT_EQ(dir.readFile(kEntry), "new");
    // The new entry must stand under its own name and no other, so nothing set aside during the
    // attempt may remain.
    EXPECT_TRUE(onlyEntryIs(dir, kEntry));
}

TEST(RemoveExaminedEntry, RemovesTheRegularFileThatWasRead) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(dir.writeFile(kEntry, "1 2"));
    const platform::EntryReading examined = platform::readEntry(dir.file(kEntry), {8, false});
    EXPECT_TRUE(platform::removeExaminedEntry(dir.file(kEntry), examined));
    EXPECT_FALSE(dir.exists(kEntry));
}

// ---- the checked open ------------------------------------------------------------

TEST(CheckedOpen, ARefusedEntryIsNeverOpened) {
    const TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkfifo(dir.file(kEntry).c_str(), 0600), 0);
    // The check returns the text of a refusal, or nullopt to accept the entry.
    const auto refuseFifo = [](const platform::ExaminedEntry& entry) -> std::optional<std::string> {
        if (entry.type == platform::EntryType::fifo) return "no FIFOs here";
        return std::nullopt;
    };
    const platform::CheckedOpen refused =
        platform::openCheckedEntry(dir.file(kEntry), true, O_RDONLY | O_NONBLOCK, refuseFifo);
    // The same FIFO opens below with the same flags, so this failure comes from the check and not
    // from the open.
    EXPECT_EQ(refused.state, EntryState::notRegular);
    EXPECT_FALSE(refused.descriptor.valid());
    // The check supplies only the words; the path and the colon are put in front of them.
    EXPECT_EQ(refused.reason, dir.file(kEntry).string() + ": no FIFOs here");
    // Accepted, the same FIFO is opened (non-blocking, so no writer is needed).
    const platform::CheckedOpen opened = platform::openCheckedEntry(dir.file(kEntry), true, O_RDONLY | O_NONBLOCK, {});
    // With an empty check nothing is refused, and ok then means opened, not that the entry is a
    // regular file.
    EXPECT_EQ(opened.state, EntryState::ok);
    EXPECT_TRUE(opened.descriptor.valid());
}

TEST(CheckedOpen, KnowsTheClassOfACharacterDevice) {
    const platform::CheckedOpen null = platform::examineOnly("/dev/null", true);
    // Asserted first, because the device numbers used next mean something only for a device.
    ASSERT_EQ(null.entry.type, platform::EntryType::characterDevice);
    // The expected names are the classes Linux shows in sysfs, where null belongs to mem and ptmx
    // to tty; they are not the names under /dev.
    EXPECT_EQ(platform::characterDeviceClass(null.entry.deviceMajor, null.entry.deviceMinor), "mem");
    const platform::CheckedOpen ptmx = platform::examineOnly("/dev/ptmx", true);
    ASSERT_EQ(ptmx.entry.type, platform::EntryType::characterDevice);
    EXPECT_EQ(platform::characterDeviceClass(ptmx.entry.deviceMajor, ptmx.entry.deviceMinor), "tty");
}

}  // namespace
