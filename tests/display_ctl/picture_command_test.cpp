// display_ctl picture, run in-process against a fresh state directory: the
// library's names, adding, listing, showing, playing and removing, and that a
// refusal leaves every file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "display_ctl/cli/cli.h"
#include "display_ctl/store/picture_library.h"
#include "display_ctl/pictures/bitmap_file.h"
#include "tests/display_ctl/pictures/image_encoders.h"
#include "tests/support/display_ctl_run.h"
#include "tests/support/temp_state_dir.h"

namespace display_ctl {
namespace {

namespace fs = std::filesystem;
using picture_images::Image;
using picture_images::kBlack;
using test_support::TempStateDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using RunResult = test_support::DisplayCtlResult;

// Every entry below the state directory: its type, mode, inode and content.
using Snapshot = std::map<std::string, std::string>;

// Runs the picture subcommands against a state directory made anew for each test, where SetUp
// leaves two PNG files to add. Added pictures are stored as pictures/NAME.bmp, play puts one at
// picture.bmp, and remove moves one to a trash from which restore brings it back. The tests check
// exit status and output, and then the files themselves. For refusals they compare a snapshot of
// the whole directory taken before the command with one taken after it, so even a rewritten file
// with equal content is noticed.
std::string bytesOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Two rows the conversion gives exactly: row 0 lit in columns 0-3, row 1 in 20-23.
Image twoRowImage() {
    // The image is 24 pixels wide, as wide as a picture row, so each pixel becomes one dot.
    Image image{24, 2};
    image.fillRect(0, 0, 4, 1, kBlack);
    image.fillRect(20, 1, 4, 1, kBlack);
    return image;
}
// A row is 24 characters and a newline, 25 bytes; the tests use that to pick a row out of the
// output.
const std::string kTwoRows = "####....................\n....................####\n";

class PictureCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without its directory.
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(dir.writeFile("two.png", bytesOf(picture_images::encodePng(twoRowImage()))));
        Image square{24, 24};
        // Columns 8 to 15 are black in rows 8 to 15, so the picture differs from two.png in both
        // content and row count.
        square.fillRect(8, 8, 8, 8, kBlack);
        ASSERT_TRUE(dir.writeFile("square.png", bytesOf(picture_images::encodePng(square))));
    }

    RunResult run(std::vector<std::string> args) {
        // The global option has to come before the subcommand: {"list"} becomes --dir PATH picture
        // list.
        args.insert(args.begin(), {"--dir", dir.path().string(), "picture"});
        // The default directory does not exist, so a command that ignored --dir would fail instead
        // of touching a real state directory.
        return test_support::runDisplayCtlInProcess(args, {.defaultStateDir = "/nonexistent"});
    }

    fs::path library(std::string_view name) const { return dir.path() / "pictures" / (std::string(name) + ".bmp"); }
    std::string file(const fs::path& path) const {
        return dir.readFile(fs::relative(path, dir.path()).string()).value_or("<none>");
    }

    // The inode is part of each description because a file replaced by another with the same bytes
    // and mode would look unchanged without it. lstat describes a link itself, not what it points
    // to.
    Snapshot snapshot() const {
        Snapshot entries;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            struct stat facts {};
            ::lstat(entry.path().c_str(), &facts);
            std::string description = std::to_string(facts.st_mode) + " " + std::to_string(facts.st_ino);
            if (S_ISREG(facts.st_mode)) description += " " + file(entry.path());
            if (S_ISLNK(facts.st_mode)) description += " -> " + fs::read_symlink(entry.path()).string();
            entries[fs::relative(entry.path(), dir.path()).string()] = description;
        }
        return entries;
    }

    TempStateDir dir;
};

TEST_F(PictureCommands, NamesAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        bool valid;
    };
    // 64 characters is the longest name accepted and 65 is refused. A leading dot, a slash, a
    // space and an empty name are refused too, which keeps each picture directly inside the
    // library directory.
    const Case cases[] = {
        {"logo", true},           {"Logo_2.v-1", true},      {std::string(64, 'x'), true},
        {std::string(65, 'x'), false}, {".hidden", false},   {"..", false},
        {"a/b", false},           {"../escape", false},      {"sp ace", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, since the accepted names before it have added files.
        const Snapshot before = snapshot();
        // two.png can be converted, so a refusal here can only come from the name.
        const RunResult added = run({"add", c.name, dir.file("two.png").string()});
        if (c.valid) {
            EXPECT_EQ(added.status, 0) << added.err;
            EXPECT_EQ(added.out, "picture " + c.name + " saved (2 rows): " + library(c.name).string() + "\n");
            EXPECT_TRUE(fs::is_regular_file(library(c.name)));
            continue;
        }
        // 2 stands for wrong usage; a well-formed command that cannot be carried out gives 1.
        EXPECT_EQ(added.status, 2);
        EXPECT_THAT(added.err, StartsWith("display_ctl picture add: '" + c.name + "' is no picture name"));
        EXPECT_EQ(snapshot(), before);
        // No picture has such a name, so 2 instead of 1 shows that the name is checked before the
        // library is searched.
        for (const std::string sub : {"show", "play", "remove"}) {
            EXPECT_EQ(run({sub, c.name}).status, 2) << sub;
        }
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(PictureCommands, AddRefusesAnExistingNameUnlessForced) {
    ASSERT_EQ(run({"add", "logo", dir.file("two.png").string()}).status, 0);
    const std::string first = file(library("logo"));
    const Snapshot before = snapshot();

    const RunResult refused = run({"add", "logo", dir.file("square.png").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "display_ctl picture add: " + library("logo").string() +
                               ": a picture of that name exists; --force replaces it\n");
    EXPECT_EQ(snapshot(), before);
    // Drawing text into a picture follows the same rule as adding a file: an existing name is
    // refused.
    EXPECT_EQ(run({"text", "logo", "Hi"}).status, 1);
    EXPECT_EQ(snapshot(), before);

    const RunResult forced = run({"add", "logo", dir.file("square.png").string(), "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(file(library("logo")), first);
    // Row 8 starts at byte 8 * 25 = 200. It is the first row of the black square, lit in columns 8
    // to 15.
    EXPECT_EQ(run({"show", "logo"}).out.substr(8 * 25, 25), "........########........\n");
}

TEST_F(PictureCommands, ConversionOptionsReachTheConversion) {
    ASSERT_EQ(run({"add", "plain", dir.file("two.png").string()}).status, 0);
    ASSERT_EQ(run({"add", "inverted", dir.file("two.png").string(), "--invert"}).status, 0);
    // At threshold 0 not even black counts as dark enough, so both rows come out unlit.
    ASSERT_EQ(run({"add", "none", dir.file("two.png").string(), "--threshold", "0"}).status, 0);
    EXPECT_EQ(run({"show", "plain"}).out, kTwoRows);
    // Each dot is flipped: the 4 lit and 20 unlit in a row become 20 lit and 4 unlit.
    EXPECT_EQ(run({"show", "inverted"}).out, "....####################\n####################....\n");
    EXPECT_EQ(run({"show", "none"}).out, std::string(24, '.') + "\n" + std::string(24, '.') + "\n");

    struct Case {
        std::vector<std::string> args;
        std::string problem;
    };
    // The file "f" does not exist, yet the status is 2: the arguments are checked before any file
    // is opened.
    const Case usage[] = {
        {{"add", "x", "f", "--threshold", "256"}, "--threshold '256'"},
        {{"add", "x", "f", "--threshold", "9", "--dither"}, "--threshold and --dither exclude each other"},
        {{"add", "x"}, "needs NAME and FILE, got 1 arguments"},
        {{"text", "x", "hi", "--size", "2"}, "--size '2'"},
        {{"list", "extra"}, ""},
        {{"show", "a", "b"}, "needs one NAME, got 2 arguments"},
    };
    for (const Case& c : usage) {
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 2) << c.args.front();
        EXPECT_THAT(result.err, HasSubstr(c.problem));
    }
}

TEST_F(PictureCommands, RefusalsNameTheFileAndChangeNothing) {
    ASSERT_EQ(run({"add", "logo", dir.file("two.png").string()}).status, 0);
    // With a picture playing, picture.bmp is part of each snapshot, so a refused play that
    // replaced or removed it would be noticed.
    ASSERT_EQ(run({"play", "logo"}).status, 0);
    ASSERT_TRUE(dir.writeFile("notes.txt", "not an image"));
    // Begins with the two letters of a bitmap file but has no valid header after them, so checking
    // the signature alone would not be enough.
    ASSERT_TRUE(dir.writeFile("pictures/text.bmp", "BM but no bitmap"));
    // The link leads to a valid picture in the same library and is still refused: an entry must be
    // a regular file itself.
    fs::create_symlink(library("logo"), library("linked"));
    fs::create_directory(library("folder"));
    const std::string missingFont = dir.file("no-font.ttf").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the one line on standard error, after "display_ctl picture "
    };
    // Each text is matched as the beginning of the error, so entries that stop after the path
    // leave the stated reason open.
    const Case cases[] = {
        {{"add", "new", dir.file("missing.png").string()}, "add: " + dir.file("missing.png").string() + ": no such file"},
        {{"add", "new", dir.file("notes.txt").string()},
         "add: " + dir.file("notes.txt").string() + ": not an image this tool reads (PNG, JPEG, GIF, WebP or BMP)"},
        {{"add", "new", dir.path().string()}, "add: " + dir.path().string()},
        {{"text", "new", "Hi", "--font", missingFont},
         "text: text for picture new: the font " + missingFont + " could not be loaded"},
        {{"play", "missing"}, "play: " + library("missing").string() + ": no such picture"},
        {{"play", "text"}, "play: " + library("text").string() + ": not a bitmap (BMP) file"},
        {{"play", "linked"}, "play: " + library("linked").string()},
        {{"show", "linked"}, "show: " + library("linked").string()},
        {{"play", "folder"}, "play: " + library("folder").string()},
        {{"remove", "missing"}, "remove: " + library("missing").string() + ": no such picture"},
        {{"remove", "folder"}, "remove: " + library("folder").string() + ": a directory, not a picture; not removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        // Taken after the setup and before each command, so a failure points to the one case that
        // changed something.
        const Snapshot before = snapshot();
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, StartsWith("display_ctl picture " + c.line));
        // One newline means one line of error, even where several steps could each have reported
        // the failure.
        EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(PictureCommands, ListMarksThePictureThatPlaysBySameFileOrSameBytes) {
    // Nothing has been added yet, and the library directory does not exist either; listing gives
    // an empty array and no failure.
    EXPECT_EQ(run({"list", "--json"}).out, "{\"pictures\":[]}\n");
    ASSERT_EQ(run({"add", "b-two", dir.file("two.png").string()}).status, 0);
    ASSERT_EQ(run({"add", "a-square", dir.file("square.png").string()}).status, 0);
    // The order is by name, not by time of adding: b-two was added first.
    EXPECT_EQ(run({"list", "--json"}).out,
              R"({"pictures":[{"name":"a-square","playing":false,"rows":24},{"name":"b-two","playing":false,"rows":2}]})"
              "\n");

    ASSERT_EQ(run({"play", "b-two"}).status, 0);
    const std::string playing =
        R"({"pictures":[{"name":"a-square","playing":false,"rows":24},{"name":"b-two","playing":true,"rows":2}]})"
        "\n";
    // play has made picture.bmp a hard link to b-two, so the two names are the same file.
    EXPECT_EQ(run({"list", "--json"}).out, playing);
    // A copy of the same bytes, another file, still counts.
    ASSERT_TRUE(dir.writeFile("picture.bmp", file(library("b-two"))));
    EXPECT_EQ(run({"list", "--json"}).out, playing);
    EXPECT_EQ(run({"list"}).out, "a-square  24 rows\nb-two  2 rows  (playing)\n");

    // An entry that is no picture is named on standard error and left out.
    fs::create_symlink(library("a-square"), library("c-link"));
    const RunResult withLink = run({"list", "--json"});
    // The complaint about the link goes to standard error only, so standard output remains valid
    // JSON for a program reading it.
    EXPECT_EQ(withLink.out, playing);
    EXPECT_THAT(withLink.err, HasSubstr(library("c-link").string()));
}

TEST_F(PictureCommands, PlayPlacesAHardLinkThatOutlivesTheLibraryPicture) {
    ASSERT_EQ(run({"add", "logo", dir.file("two.png").string()}).status, 0);
    const std::string bytes = file(library("logo"));
    const RunResult played = run({"play", "logo"});
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(played.out, "playing logo: " + dir.file("picture.bmp").string() + "\n");
    // symlink_status does not follow links, so this would fail if play had placed a symbolic link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("picture.bmp"))));
    // True only for the same device and inode, which together with the check above means a hard
    // link.
    EXPECT_TRUE(fs::equivalent(dir.file("picture.bmp"), library("logo")));

    // A forced add must put a new file under the name. Writing into the old one would change the
    // playing picture too, as both names share its content.
    ASSERT_EQ(run({"add", "logo", dir.file("square.png").string(), "--force"}).status, 0);
    EXPECT_EQ(dir.readFile("picture.bmp"), bytes);
    const RunResult removed = run({"remove", "logo"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // Looks at the name itself; a plain exists() would also be false for a dangling link left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(library("logo"))));
    EXPECT_EQ(dir.readFile("picture.bmp"), bytes);
    // No hidden file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        // Temporary files would show up here by their leading dot; the walk is recursive, so it
        // covers the library and its trash as well.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

TEST_F(PictureCommands, ARemovedPictureWaitsInTheTrashAndIsRestoredByName) {
    ASSERT_EQ(run({"add", "logo", dir.file("two.png").string()}).status, 0);
    const std::string first = file(library("logo"));
    ASSERT_EQ(run({"remove", "logo"}).status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(library("logo"))));
    // Removed twice under one name: the newer comes back first.
    ASSERT_EQ(run({"add", "logo", dir.file("square.png").string()}).status, 0);
    // A different image from the first, so the bytes tell which of the two removals came back.
    const std::string second = file(library("logo"));
    // Both removals may fall within the same second, and the newer must still be told from the
    // older.
    ASSERT_EQ(run({"remove", "logo"}).status, 0);

    const RunResult restored = run({"restore", "logo"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "restored logo: " + library("logo").string() + "\n");
    EXPECT_EQ(file(library("logo")), second);
    // The older one waits while a picture of its name is in the library.
    const RunResult refused = run({"restore", "logo"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("a picture of that name is in the library"));
    // The refused restore must not have overwritten the picture in the library with the older one.
    EXPECT_EQ(file(library("logo")), second);
    // Once removed again, this picture is the newest in the trash, so the restore that follows
    // brings it back before the first one.
    ASSERT_EQ(run({"remove", "logo"}).status, 0);
    ASSERT_EQ(run({"restore", "logo"}).status, 0);
    EXPECT_EQ(file(library("logo")), second);

    const RunResult unknown = run({"restore", "nothing"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("no removed picture named nothing"));
    // The trash is no library picture.
    EXPECT_EQ(run({"list"}).out, "logo  24 rows\n");
    // The first removal is there to the end of the week too.
    fs::remove(library("logo"));
    // The picture was deleted directly and not through the command, so it left no copy in the
    // trash and the first removal is the only one waiting.
    ASSERT_EQ(run({"restore", "logo"}).status, 0);
    EXPECT_EQ(file(library("logo")), first);
}

TEST_F(PictureCommands, TheTrashForgetsWhatWaitedLongerThanAWeek) {
    ASSERT_EQ(run({"add", "old", dir.file("two.png").string()}).status, 0);
    ASSERT_EQ(run({"add", "new", dir.file("two.png").string()}).status, 0);
    const fs::path trash = dir.path() / "pictures" / "trash";
    // No remove has run yet, so the trash directory has to be made by hand.
    fs::create_directories(trash);
    // Removed eight days ago, by its name in the trash.
    const auto eightDaysAgo = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(24 * 8)).count();
    fs::rename(library("old"), trash / ("old@" + std::to_string(eightDaysAgo) + ".bmp"));
    // Puts a fresh removal beside the old one, so the last line can show that only the expired
    // picture is forgotten.
    ASSERT_EQ(run({"remove", "new"}).status, 0);
    EXPECT_EQ(run({"restore", "old"}).status, 1);
    EXPECT_EQ(run({"restore", "new"}).status, 0);
}

TEST_F(PictureCommands, PlayingKeepsThePictureItReplacesWhenNoLibraryPictureIsIt) {
    ASSERT_EQ(run({"add", "logo", dir.file("two.png").string()}).status, 0);
    ASSERT_EQ(run({"add", "square", dir.file("square.png").string()}).status, 0);
    // A library picture that plays is replaced without a copy.
    ASSERT_EQ(run({"play", "logo"}).status, 0);
    ASSERT_EQ(run({"play", "square"}).status, 0);
    // The list would show an extra picture-... entry if replacing logo had kept a copy.
    EXPECT_EQ(run({"list"}).out, "logo  2 rows\nsquare  24 rows  (playing)\n");

    // A picture.bmp put there by hand is kept under a dated name.
    const std::string byHand = file(library("logo"));
    // picture.bmp is still a hard link to square. Removing the name first makes the file written
    // next one of its own and leaves square untouched.
    fs::remove(dir.file("picture.bmp"));
    ASSERT_TRUE(dir.writeFile("picture.bmp", byHand + std::string()));
    // The file put there by hand has logo's bytes, so logo must leave the library or it would
    // count as a copy already kept. Its copy in the trash does not count.
    ASSERT_EQ(run({"remove", "logo"}).status, 0);
    const RunResult played = run({"play", "square"});
    ASSERT_EQ(played.status, 0) << played.err;
    std::vector<std::string> kept;
    // Not recursive, so the trash inside this directory is seen as one entry and its files are
    // not.
    for (const auto& entry : fs::directory_iterator(dir.path() / "pictures")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("picture-")) kept.push_back(name);
    }
    // Must stop the test when nothing was kept, as kept[0] is read next.
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_THAT(kept[0], ::testing::MatchesRegex("picture-[0-9]{8}-[0-9]{6}\\.bmp"));
    EXPECT_EQ(file(dir.path() / "pictures" / kept[0]), byHand);
    EXPECT_TRUE(fs::equivalent(dir.file("picture.bmp"), library("square")));
    // Played again, nothing more is kept: the one replaced is a library picture.
    ASSERT_EQ(run({"play", "square"}).status, 0);
    // The two are square and the kept picture. logo lies in the trash, whose directory has no .bmp
    // extension and is not counted.
    EXPECT_EQ(std::ranges::count_if(fs::directory_iterator(dir.path() / "pictures"),
                                    [](const fs::directory_entry& e) { return e.path().extension() == ".bmp"; }),
              2);
}

TEST(KeptPictureName, IsTheUtcDateAndTime) {
    EXPECT_EQ(keptPictureName(0), "picture-19700101-000000");
    // The seconds left after whole days are 26581, which is 7 h 23 min 1 s. Local time would give
    // other digits wherever the zone is not at UTC.
    EXPECT_EQ(keptPictureName(1797578581), "picture-20261218-072301");
}

TEST_F(PictureCommands, FilesAreSharedWithTheGroupWhateverTheUmask) {
    // The commands run inside this process, so they see this umask. It would cut a requested 0664
    // down to 0644, so the expected mode appears only if it is set regardless of the umask.
    const mode_t previous = ::umask(022);
    ASSERT_EQ(run({"add", "logo", dir.file("two.png").string()}).status, 0);
    ASSERT_EQ(run({"text", "hello", "Hi"}).status, 0);
    // The playing file is a hard link and so has the mode of the library picture.
    ASSERT_EQ(run({"play", "hello"}).status, 0);
    ::umask(previous);
    for (const fs::path& path : {library("logo"), library("hello"), dir.file("picture.bmp")}) {
        struct stat facts {};
        ASSERT_EQ(::lstat(path.c_str(), &facts), 0) << path;
        // The mask includes the set-ID and sticky bits, so none of those may be set either.
        EXPECT_EQ(facts.st_mode & 07777, 0664U) << path;
    }
    // This local hides the fixture's library() from here on, so it comes after the loop that calls
    // it.
    struct stat library {};
    ASSERT_EQ(::stat(dir.file("pictures").c_str(), &library), 0);
    // Only the permission bits are compared; a set-group-ID bit on the directory would not matter.
    EXPECT_EQ(library.st_mode & 0777, 0775U);
}

// `show` reads the pixels as the image player does: palette entry 0 decides
// which bit is lit, whatever the colours.
TEST_F(PictureCommands, ShowDrawsByThePlayersRuleNotByColour) {
    pictures::Picture picture{2};
    // Lights the same dots as kTwoRows, so the first two cases can expect that text.
    for (int c = 0; c < 4; ++c) picture.setLit(0, c, true);
    for (int c = 20; c < 24; ++c) picture.setLit(1, c, true);
    const std::vector<std::uint8_t> written = pictures::bitmapFileBytes(picture);
    struct Case {
        std::string name;
        std::array<std::uint8_t, 8> palette;  // entries 0 and 1 as b, g, r, 0
        std::string rows;
    };
    const std::string inverted = "....####################\n####################....\n";
    // No add has run in this test, so the library directory must exist before files are written
    // into it.
    fs::create_directory(dir.file("pictures"));
    // The pixel bits are the same in all three files and only the palette differs. Both rows flip
    // in the last case alone, where entry 0 is all zero; judging by brightness would flip the
    // second case too, since its entry 1 is white.
    const Case cases[] = {
        {"as-written", {255, 255, 255, 0, 0, 0, 0, 0}, kTwoRows},
        // Entry 0 red: not all zero, so bit 1 is lit, although white.
        {"red-and-white", {0, 0, 255, 0, 255, 255, 255, 0}, kTwoRows},
        // Entry 0 all zero: bit 0 is lit.
        {"black-first", {0, 0, 0, 0, 255, 255, 255, 0}, inverted},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = written;
        // The palette starts at byte 54, after the 14-byte file header and the 40-byte info
        // header. The 8 bytes replace both entries and leave the pixel data as it was.
        std::ranges::copy(c.palette, bytes.begin() + 54);
        // Written straight into the library, since add would convert the image and write a palette
        // of its own.
        ASSERT_TRUE(dir.writeFile("pictures/" + c.name + ".bmp", bytesOf(bytes)));
        const RunResult shown = run({"show", c.name});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, c.rows) << c.name;
    }
}

}  // namespace
}  // namespace display_ctl
