// The picture library's rules: which names are picture names, which files
// are playable and why not, what the listing shows and marks as playing,
// when a name counts as taken, and what playing one puts in place.
#include "display_ctl/store/picture_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/bmp_builder.h"
#include "tests/support/temp_state_dir.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using test_support::TempStateDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A bitmap file `width` pixels wide with these rows (the rest white).
std::string bitmap(std::int32_t width, std::int32_t height, std::vector<std::string> rows = {},
                   std::uint16_t bitsPerPixel = 1) {
    bmptest::BmpSpec shape;
    shape.width = width;
    shape.height = height;
    shape.picture = std::move(rows);
    shape.bitsPerPixel = bitsPerPixel;
    const std::vector<std::uint8_t> bytes = bmptest::buildBmp(shape);
    // The bytes go into a string because that is what `TempStateDir::writeFile` is given
    // throughout these tests; the iterator pair keeps zero bytes, which a bitmap header is full
    // of.
    return {bytes.begin(), bytes.end()};
}

std::string playable(std::vector<std::string> rows) {
    // The height is taken before `rows` is moved from. Arguments are evaluated in no fixed order,
    // so calling `rows.size()` beside the `std::move` could see an emptied vector.
    const auto height = static_cast<std::int32_t>(rows.size());
    return bitmap(24, height, std::move(rows));
}

// Flattens the result to one string so that a single comparison covers both outcomes: a checked
// bitmap gives "", a refusal gives its message.
std::string problemOf(const std::variant<CheckedBitmap, std::string>& read) {
    const auto* problem = std::get_if<std::string>(&read);
    return problem == nullptr ? "" : *problem;
}

// Uses `lstat`, so a symbolic link reports its own inode rather than its target's; only a real
// hard link compares equal. A path that can't be read gives 0.
ino_t inodeOf(const fs::path& path) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0 ? facts.st_ino : 0;
}

TEST(PictureLibrary, PictureNames) {
    // 64 characters is the longest name allowed, so this one must pass, and the same name with one
    // more letter is refused below.
    const std::string longest(64, 'a');
    for (const std::string& name : {std::string("logo"), std::string("a"), std::string("Logo-2_b.v1"), longest,
                                    std::string("x..")}) {
        EXPECT_EQ(pictureNameProblem(name), std::nullopt) << name;
    }
    // Each name breaks the rule in its own way: empty, leading dot, slash, space, 65 characters,
    // bytes outside ASCII. ".." falls to the leading-dot rule, while "x.." above is fine because
    // dots are only barred at the start.
    for (const std::string& name : {std::string(""), std::string(".hidden"), std::string("a/b"), std::string("a b"),
                                    longest + "a", std::string("caf\xc3\xa9"), std::string("..")}) {
        // Stops the test here if there is no message, since the next check dereferences the
        // optional.
        ASSERT_TRUE(pictureNameProblem(name).has_value()) << name;
        EXPECT_EQ(*pictureNameProblem(name),
                  "'" + name + "' is no picture name (1 to 64 letters, digits, '.', '_' or '-', not starting with '.')");
    }
}

TEST(PictureLibrary, APlayableBitmapIsOneTheImagePlayerTakes) {
    TempStateDir dir;
    ASSERT_TRUE(fs::create_directory(dir.file("pictures")));
    struct Case {
        std::string name;
        std::string bytes;   // empty: no file
        std::string reason;  // after "<path>: "; empty: playable
    };
    // The cases sit on the edges of the rules. "narrow" shows that 24 pixels is a limit and not a
    // required width, "wide" is one pixel over it, and "deep" keeps to 24 pixels so that only its
    // colour depth can be the reason for refusal.
    const Case cases[] = {
        {"good", playable({"#", ".#"}), ""},
        {"narrow", bitmap(8, 2, {"#"}), ""},
        {"wide", bitmap(25, 2), "wider than 24 pixels: the image player refuses it"},
        {"deep", bitmap(24, 2, {}, 8),
         "not one bit per pixel: the image player refuses it"},
        {"text", "not a bitmap at all", "not a bitmap (BMP) file"},
        {"absent", "", "no such picture"},
    };
    for (const Case& c : cases) {
        if (!c.bytes.empty()) {
            ASSERT_TRUE(dir.writeFile("pictures/" + c.name + ".bmp", c.bytes));
        }
        // The library is asked by bare name; the full path is built separately below, because a
        // refusal must begin with the path of the file it concerns.
        const auto read = readLibraryPicture(dir.path(), c.name);
        const std::string path = dir.file("pictures/" + c.name + ".bmp").string();
        EXPECT_EQ(problemOf(read), c.reason.empty() ? "" : path + ": " + c.reason) << c.name;
    }
    // `std::get` throws if the variant holds a message instead, which fails the test. `isLit`
    // takes the row first: "#" lights column 0 of row 0, and ".#" lights column 1 of row 1 only.
    const auto good = std::get<CheckedBitmap>(readLibraryPicture(dir.path(), "good"));
    EXPECT_EQ(good.picture.rowCount, 2);
    EXPECT_TRUE(good.picture.isLit(0, 0));
    EXPECT_FALSE(good.picture.isLit(0, 1));
    EXPECT_TRUE(good.picture.isLit(1, 1));
}

TEST(PictureLibrary, ALinkOrADirectoryIsNoPicture) {
    TempStateDir dir;
    ASSERT_TRUE(fs::create_directory(dir.file("pictures")));
    // The link's target is itself a playable bitmap, so a refusal of "link" can only come from its
    // being a link, not from its contents.
    ASSERT_TRUE(dir.writeFile("outside.bmp", playable({"#"})));
    ASSERT_EQ(::symlink(dir.file("outside.bmp").c_str(), dir.file("pictures/link.bmp").c_str()), 0);
    ASSERT_TRUE(fs::create_directory(dir.file("pictures/folder.bmp")));
    // Only the presence of a message is checked for these two, so its wording may change without
    // breaking the test.
    EXPECT_NE(problemOf(readLibraryPicture(dir.path(), "link")), "");
    EXPECT_NE(problemOf(readLibraryPicture(dir.path(), "folder")), "");
}

TEST(PictureLibrary, TheListingIsByNameMarksThePlayingOneAndSaysWhatItSkipped) {
    TempStateDir dir;
    EXPECT_THAT(listLibrary(dir.path()).entries, IsEmpty());  // no library yet: empty, no error
    EXPECT_EQ(listLibrary(dir.path()).error, "");

    ASSERT_TRUE(fs::create_directory(dir.file("pictures")));
    // "zebra" is written before "apple", so a listing in order of creation would fail the order
    // checks below.
    ASSERT_TRUE(dir.writeFile("pictures/zebra.bmp", playable({"#"})));
    ASSERT_TRUE(dir.writeFile("pictures/apple.bmp", playable({".#"})));
    // This file and the next two are left out in different ways: a picture name with bad contents
    // is reported as skipped, while a wrong extension or a hidden name is passed over without a
    // word.
    ASSERT_TRUE(dir.writeFile("pictures/broken.bmp", "nonsense"));
    ASSERT_TRUE(dir.writeFile("pictures/notes.txt", "not a picture file name"));
    ASSERT_TRUE(dir.writeFile("pictures/.hidden.bmp", playable({"#"})));
    // picture.bmp holds the same bytes as apple, without being the same file.
    ASSERT_TRUE(dir.writeFile("picture.bmp", playable({".#"})));

    const LibraryListing listing = listLibrary(dir.path());
    // An assertion, not an expectation, because the lines below index both entries.
    ASSERT_EQ(listing.entries.size(), 2U);
    EXPECT_EQ(listing.entries[0].name, "apple");
    // "apple" is marked although picture.bmp is a separate file with its own inode, so the mark
    // has to follow from equal contents.
    EXPECT_TRUE(listing.entries[0].playing);
    EXPECT_EQ(listing.entries[1].name, "zebra");
    EXPECT_FALSE(listing.entries[1].playing);
    EXPECT_THAT(listing.skipped,
                ElementsAre(dir.file("pictures/broken.bmp").string() + ": not a bitmap (BMP) file"));
    EXPECT_EQ(listing.error, "");
}

TEST(PictureLibrary, ANameIsTakenByAnyEntryUnlessForced) {
    TempStateDir dir;
    ASSERT_TRUE(fs::create_directory(dir.file("pictures")));
    ASSERT_TRUE(dir.writeFile("pictures/logo.bmp", playable({"#"})));
    // The link points at nothing. A check that follows links would call this name free, yet the
    // directory entry is there and counts as taken.
    ASSERT_EQ(::symlink("gone", dir.file("pictures/dangling.bmp").c_str()), 0);
    const std::string tail = ": a picture of that name exists; --force replaces it";
    EXPECT_EQ(takenNameLine(dir.path(), "logo", false), dir.file("pictures/logo.bmp").string() + tail);
    EXPECT_EQ(takenNameLine(dir.path(), "dangling", false), dir.file("pictures/dangling.bmp").string() + tail);
    // With force the answer is empty even though logo.bmp exists; the unused name "fresh" gives
    // the same answer without force.
    EXPECT_EQ(takenNameLine(dir.path(), "logo", true), std::nullopt);
    EXPECT_EQ(takenNameLine(dir.path(), "fresh", false), std::nullopt);
}

TEST(PictureLibrary, PlayingPutsTheCheckedFileInPlaceAsAHardLink) {
    TempStateDir dir;
    ASSERT_TRUE(fs::create_directory(dir.file("pictures")));
    ASSERT_TRUE(dir.writeFile("pictures/logo.bmp", playable({"#"})));
    ASSERT_TRUE(dir.writeFile("pictures/wide.bmp", bitmap(25, 1)));
    // Something is already playing, with contents unlike either library picture, so the test can
    // tell whether a refused play left it alone.
    ASSERT_TRUE(dir.writeFile("picture.bmp", playable({".#"})));

    const Status refused = playPicture(dir.path(), "wide");
    EXPECT_EQ(refused.error,
              dir.file("pictures/wide.bmp").string() + ": wider than 24 pixels: the image player refuses it");
    // The refusal must come before anything is replaced: the old picture is still in place, byte
    // for byte.
    EXPECT_EQ(dir.readFile("picture.bmp"), playable({".#"}));

    ASSERT_TRUE(playPicture(dir.path(), "logo").ok());
    // Equal inodes show that picture.bmp is the library file itself under a second name and not a
    // copy with the same bytes.
    EXPECT_EQ(inodeOf(dir.file("picture.bmp")), inodeOf(dir.file("pictures/logo.bmp")));
    std::vector<std::string> names;
    // The state directory must hold just these two entries afterwards, so no temporary name used
    // on the way may be left behind. Directory order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("picture.bmp", "pictures"));
}

}  // namespace
}  // namespace display_ctl
