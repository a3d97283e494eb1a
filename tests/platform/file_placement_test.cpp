// Files put in place in one step: the mode whatever the umask, a name that
// must stay free, a hard link only to the file expected, a symbolic link
// replaced, and no hidden file left behind by any road.
#include "platform/file_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_state_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;

// Sorted because a directory is listed in no fixed order. Hidden names are included, so comparing
// the whole list also catches a temporary file left behind.
std::vector<std::string> entryNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; after a
// failure the invalid directory is still returned and the test goes on.
PlacementDirectory openOrFail(const fs::path& path) {
    int error = 0;
    PlacementDirectory dir = PlacementDirectory::open(path, error);
    EXPECT_TRUE(dir.valid()) << path << ": " << error;
    return dir;
}

// lstat describes a link itself rather than its target. Two names with the same device and inode
// are one file, which is how a hard link is told from a copy.
EntryIdentity identityOf(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    return {static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

unsigned modeOf(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    // Drops the file type but keeps the set-id and sticky bits, so an unwanted one makes a
    // comparison with 0664 fail.
    return facts.st_mode & 07777;
}

// Restores the umask a test changed.
struct UmaskScope {
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so without the restore it would leak into later tests.
    explicit UmaskScope(mode_t mask) : before(::umask(mask)) {}
    ~UmaskScope() { ::umask(before); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;
    mode_t before;
};

TEST(FilePlacement, WritesExactBytesWithTheRulesModeWhateverTheUmask) {
    struct Case {
        mode_t umask;
        unsigned mode;
    };
    // A plain create with 0664 would give 0644 under umask 022 and 0600 under 077, so those rows
    // pass only if the mode is set regardless of the mask. The 0640 rows lose nothing to their
    // masks and check that the mode comes out no wider.
    for (const Case& c : {Case{022, 0664}, Case{077, 0664}, Case{0, 0640}, Case{027, 0640}}) {
        TempStateDir temp;
        const UmaskScope mask{c.umask};
        const PlacementDirectory dir = openOrFail(temp.path());
        // An older file holds the name, so the placement has to replace it, and the mode checked
        // below must come from the rule.
        ASSERT_TRUE(temp.writeFile("entry", "old\n"));
        const PlacementResult result = placeFile(dir, "entry", "new\n", PlacementRule{.mode = c.mode});
        EXPECT_TRUE(result.placed()) << result.error;
        EXPECT_EQ(temp.readFile("entry"), "new\n");
        EXPECT_EQ(modeOf(temp.file("entry")), c.mode) << "umask " << c.umask;
        EXPECT_EQ(entryNames(temp.path()), std::vector<std::string>{"entry"});
    }
}

TEST(FilePlacement, ANameThatMustStayFreeIsLeftAsItIsWhateverHoldsIt) {
    TempStateDir temp;
    ASSERT_TRUE(temp.writeFile("kept", "pending\n"));
    // The link's target does not exist. A test for existence that follows links would call this
    // name free, yet it must count as taken.
    ASSERT_EQ(::symlink("nowhere", temp.file("dangling").c_str()), 0);
    const PlacementDirectory dir = openOrFail(temp.path());
    const PlacementRule keep{.replace = false};
    for (const char* name : {"kept", "dangling"}) {
        EXPECT_EQ(placeFile(dir, name, "new\n", keep).outcome, Placement::nameTaken) << name;
    }
    EXPECT_EQ(temp.readFile("kept"), "pending\n");
    EXPECT_EQ(fs::read_symlink(temp.file("dangling")), "nowhere");
    // The same rule still places a file where the name really is free, so the refusals above are
    // due to the names.
    EXPECT_TRUE(placeFile(dir, "free", "new\n", keep).placed());
    EXPECT_EQ(temp.readFile("free"), "new\n");
    EXPECT_EQ(entryNames(temp.path()), (std::vector<std::string>{"dangling", "free", "kept"}));
}

TEST(FilePlacement, AFailedRenameLeavesNoHiddenFile) {
    TempStateDir temp;
    // A file cannot be renamed over a directory, which makes the last step of the placement fail
    // after the new bytes have been prepared.
    ASSERT_TRUE(fs::create_directory(temp.file("taken")));
    ASSERT_TRUE(temp.writeFile("taken/inside", "x"));
    const PlacementDirectory dir = openOrFail(temp.path());
    const PlacementResult result = placeFile(dir, "taken", "new\n", PlacementRule{});
    EXPECT_EQ(result.outcome, Placement::failed);
    // Only the start is compared, since the system's own wording of the error follows the colon.
    EXPECT_EQ(result.error.rfind("cannot replace " + temp.file("taken").string() + ": ", 0), 0U) << result.error;
    EXPECT_EQ(entryNames(temp.path()), std::vector<std::string>{"taken"});
}

TEST(FilePlacement, AMissingDirectoryIsNotOpened) {
    TempStateDir temp;
    int error = 0;
    EXPECT_FALSE(PlacementDirectory::open(temp.file("absent"), error).valid());
    EXPECT_EQ(error, ENOENT);
}

TEST(FilePlacement, ADirectoryBelowIsMadeWithItsModeAndNeverReachedThroughALink) {
    TempStateDir temp;
    // Under this mask a plain mkdir with 0775 would give 0700.
    const UmaskScope mask{077};
    const PlacementDirectory dir = openOrFail(temp.path());
    int error = 0;
    const PlacementDirectory made = dir.openBelow("below", true, 0775, error);
    ASSERT_TRUE(made.valid()) << error;
    EXPECT_EQ(made.path(), temp.file("below"));
    // The set-group-id bit is left out, because a new directory can inherit it from its parent.
    EXPECT_EQ(modeOf(temp.file("below")) & 0777, 0775U);
    EXPECT_TRUE(placeFile(made, "file", "x", PlacementRule{}).placed());
    EXPECT_EQ(temp.readFile("below/file"), "x");

    // The link leads to a directory that opened without trouble above, so only its being a link
    // can make the next call fail.
    ASSERT_EQ(::symlink("below", temp.file("linked").c_str()), 0);
    EXPECT_FALSE(dir.openBelow("linked", false, 0775, error).valid());
    // Which of the two errors a refused link gives depends on the flags of the open and on the
    // system, so both are accepted.
    EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << error;
    // Without permission to create, a missing name is reported and not made.
    EXPECT_FALSE(dir.openBelow("absent", false, 0775, error).valid());
    EXPECT_EQ(error, ENOENT);
}

TEST(FilePlacement, AHardLinkOnlyToTheFileExpected) {
    TempStateDir temp;
    ASSERT_TRUE(temp.writeFile("checked", "bytes"));
    ASSERT_TRUE(temp.writeFile("other", "other"));
    ASSERT_TRUE(temp.writeFile("target", "before"));
    const PlacementDirectory dir = openOrFail(temp.path());
    const EntryIdentity checked = identityOf(temp.file("checked"));

    // "other" exists but is a different file from the one whose identity was taken; a name that
    // leads nowhere is refused in the same way.
    EXPECT_EQ(placeHardLink(dir, "other", checked, dir, "target", false).outcome, Placement::refused);
    EXPECT_EQ(placeHardLink(dir, "absent", checked, dir, "target", false).outcome, Placement::refused);
    EXPECT_EQ(temp.readFile("target"), "before");
    EXPECT_EQ(entryNames(temp.path()), (std::vector<std::string>{"checked", "other", "target"}));

    EXPECT_TRUE(placeHardLink(dir, "checked", checked, dir, "target", true).placed());
    // A copy would have the same bytes but its own inode, so equal identities prove a real hard
    // link.
    EXPECT_EQ(identityOf(temp.file("target")), checked);
}

TEST(FilePlacement, ASymbolicLinkReplacesWhatIsThere) {
    TempStateDir temp;
    ASSERT_TRUE(temp.writeFile("COM3", "a file"));
    const PlacementDirectory dir = openOrFail(temp.path());
    // The target is stored as text and need not exist, so the test needs no such terminal.
    EXPECT_TRUE(placeSymbolicLink(dir, "COM3", "/dev/pts/7").placed());
    EXPECT_EQ(fs::read_symlink(temp.file("COM3")), "/dev/pts/7");
    EXPECT_EQ(entryNames(temp.path()), std::vector<std::string>{"COM3"});
}

}  // namespace
}  // namespace platform
