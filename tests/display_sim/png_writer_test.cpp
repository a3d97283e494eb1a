/*
 * Checks the path from received rows to a grey PNG on disk. greyLevel is tested alone for its
 * rounding and limits; then rows go into a PictureRecorder, writePng stores them, and the file is
 * read back through libpng and compared band by band. The remaining tests cover the row limit, the
 * rewrite interval and the ways a write can fail, including what is left in the directory
 * afterwards.
 */
#include "display_sim/png_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/display_sim/png_reading.h"
#include "tests/support/temp_state_dir.h"

namespace display_sim {
namespace {

using display_render_test::bandsOf;
using display_render_test::readGreyPng;
using Band = std::vector<std::uint8_t>;

// Columns past the listed ones keep the on-time of a new row, which the expected bands take as 0.
// Pass at most kColumns values, since the index is not checked.
common::rowData rowWith(std::vector<std::uint16_t> firstColumns, std::uint16_t command = common::kPlayerCommand) {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = command;
    for (std::size_t c = 0; c < firstColumns.size(); ++c) row.onTimes[c] = firstColumns[c];
    return row;
}

// The band is already at full width before the copy, so a list longer than kColumns would write
// past its end.
Band bandWith(std::vector<std::uint8_t> firstColumns) {
    Band band(common::kColumns, 0);
    std::copy(firstColumns.begin(), firstColumns.end(), band.begin());
    return band;
}

// Looks only at the direct entries of the directory, which is enough because the temporary file is
// the target path with .tmp added.
bool hasTemporaryFiles(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") return true;
    }
    return false;
}

struct GreyCase {
    std::uint16_t onTime;
    std::uint16_t fullScale;
    std::uint8_t expected;
};

class GreyLevelTest : public ::testing::TestWithParam<GreyCase> {};

TEST_P(GreyLevelTest, BlackForZeroWhiteAtFullScale) {
    const auto& c = GetParam();
    EXPECT_EQ(greyLevel(c.onTime, c.fullScale), c.expected);
}

// The level is onTime * 255 / fullScale rounded to the nearest: 1 of 20 gives 12.75, so 13, and 10
// of 20 gives 127.5, so 128. 1 of 65535 would round to 0 and is raised to 1, so a lit column can
// be told from a dark one.
INSTANTIATE_TEST_SUITE_P(Levels, GreyLevelTest,
                         ::testing::Values(GreyCase{0, 20, 0}, GreyCase{20, 20, 255}, GreyCase{10, 20, 128},
                                           GreyCase{1, 20, 13}, GreyCase{1, 65535, 1},  // lit is never black
                                           GreyCase{30, 20, 255},                       // above full scale
                                           GreyCase{5, 0, 255},                         // 0 taken as 1
                                           GreyCase{64, 127, 129}, GreyCase{65535, 65535, 255}));

class PictureRecorderTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes to paths built from
    // an empty directory name.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    [[nodiscard]] std::filesystem::path file(const char* name) const { return dir_.file(name); }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

private:
    test_support::TempStateDir dir_;
};

// With no fixed full scale, white is the largest on-time over all the rows, here 20. The second
// row has another command and the third is dark, yet each still takes a band of its own: 3 rows at
// scale 4 make 12 pixel rows.
TEST_F(PictureRecorderTest, EveryPacketIsABandOfScaledSquaresTopToBottom) {
    PictureRecorder recorder;
    recorder.add(rowWith({20, 0, 10, 1}));
    recorder.add(rowWith({0, 20}, common::kBridgeCommand));
    recorder.add(rowWith({}));
    const auto path = file("picture.png");
    ASSERT_TRUE(recorder.writePng(path, 4).ok());

    const auto picture = readGreyPng(path);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 24U * 4U);
    EXPECT_EQ(picture->height, 3U * 4U);
    const std::vector<Band> expected{bandWith({255, 0, 128, 13}), bandWith({0, 255}), bandWith({})};
    EXPECT_EQ(bandsOf(*picture, 4), expected);
    EXPECT_FALSE(hasTemporaryFiles(dir()));
}

TEST_F(PictureRecorderTest, ScaleOneIsOnePixelPerColumnAndPacket) {
    PictureRecorder recorder;
    common::rowData ramp;
    // The largest on-time is 23 * 5 = 115, so column c comes out as c * 255 / 23: column 6 gives
    // 66.5 and is stored as 67.
    for (std::size_t c = 0; c < common::kColumns; ++c) ramp.onTimes[c] = static_cast<std::uint16_t>(c * 5);  // 0..115
    recorder.add(ramp);
    const auto path = file("ramp.png");
    ASSERT_TRUE(recorder.writePng(path, 1).ok());

    const auto picture = readGreyPng(path);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, 24U);
    ASSERT_EQ(picture->height, 1U);
    const std::vector<std::uint8_t> expected{0,   11,  22,  33,  44,  55,  67,  78,  89,  100, 111, 122,
                                             133, 144, 155, 166, 177, 188, 200, 211, 222, 233, 244, 255};
    EXPECT_EQ(picture->pixels, expected);
}

// A fixed full scale of 100 does not move when a 200 arrives. The 200 is drawn as 255 like the
// 100, and the 1 gives 2.55, stored as 3.
TEST_F(PictureRecorderTest, FixedFullScaleSetsWhite) {
    PictureRecorder recorder(PictureRecorder::kDefaultCapacity, 100);
    recorder.add(rowWith({50, 100, 200, 1}));
    EXPECT_EQ(recorder.fullScale(), 100U);
    const auto path = file("fixed.png");
    ASSERT_TRUE(recorder.writePng(path, 2).ok());
    const auto picture = readGreyPng(path);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(bandsOf(*picture, 2), std::vector<Band>{bandWith({128, 255, 255, 3})});
}

TEST_F(PictureRecorderTest, KeepsOnlyTheMostRecentRowsUpToItsCapacity) {
    PictureRecorder recorder(3);
    // Row n has n lit columns, so the length of the lit run tells which row a band came from. All
    // share the on-time 7, the largest, and are therefore white.
    for (std::uint16_t n = 1; n <= 5; ++n) recorder.add(rowWith(std::vector<std::uint16_t>(n, 7)));
    EXPECT_EQ(recorder.size(), 3U);
    EXPECT_EQ(recorder.totalAdded(), 5U);

    const auto path = file("capped.png");
    ASSERT_TRUE(recorder.writePng(path, 1).ok());
    const auto picture = readGreyPng(path);
    ASSERT_TRUE(picture.has_value());
    const std::vector<Band> expected{bandWith(Band(3, 255)), bandWith(Band(4, 255)), bandWith(Band(5, 255))};
    EXPECT_EQ(bandsOf(*picture, 1), expected);
}

// In the first picture 10 is the largest on-time and so white. Once 20 arrives it drops to 128, so
// a rewrite has to draw the old rows again and cannot just append the new one.
TEST_F(PictureRecorderTest, RewritingReplacesThePictureWithTheRowsSoFar) {
    PictureRecorder recorder;
    const auto path = file("growing.png");
    recorder.add(rowWith({10}));
    ASSERT_TRUE(recorder.writePng(path, 2).ok());
    recorder.add(rowWith({0, 20}));
    ASSERT_TRUE(recorder.writePng(path, 2).ok());

    const auto picture = readGreyPng(path);
    ASSERT_TRUE(picture.has_value());
    // The second write drew both rows, against the new largest on-time.
    EXPECT_EQ(bandsOf(*picture, 2), (std::vector<Band>{bandWith({128}), bandWith({0, 255})}));
    EXPECT_FALSE(hasTemporaryFiles(dir()));
}

struct RewriteCase {
    std::uint64_t rowsAdded;
    std::uint64_t everyRows;
    bool due;
};

class RewriteDueTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteDueTest, DueRightAfterEachMultiple) {
    // The capacity of 2 is below the intervals of 5, so the answer must come from the total added
    // and not from the rows still held.
    PictureRecorder recorder(2);
    for (std::uint64_t n = 0; n < GetParam().rowsAdded; ++n) recorder.add(common::rowData{});
    EXPECT_EQ(recorder.rewriteDue(GetParam().everyRows), GetParam().due);
}

// No rows are never due, although 0 is a multiple of 5, and an interval of 0 turns rewriting off
// instead of being used as a divisor.
INSTANTIATE_TEST_SUITE_P(Multiples, RewriteDueTest,
                         ::testing::Values(RewriteCase{0, 5, false}, RewriteCase{4, 5, false},
                                           RewriteCase{5, 5, true}, RewriteCase{6, 5, false},
                                           RewriteCase{10, 5, true}, RewriteCase{1, 1, true},
                                           RewriteCase{10, 0, false}));

TEST_F(PictureRecorderTest, NoRowsWritesNoFile) {
    const PictureRecorder recorder;
    const auto path = file("empty.png");
    const auto result = recorder.writePng(path);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error, "Cannot write " + path.string() + " - no rows received");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Both limits are inclusive. One row is added first so that the refusals come from the scale and
// not from an empty recorder.
TEST_F(PictureRecorderTest, ScaleOutsideOneToSixtyFourIsRefused) {
    PictureRecorder recorder;
    recorder.add(rowWith({1}));
    const auto path = file("scaled.png");
    EXPECT_EQ(recorder.writePng(path, 0).error, "Cannot write " + path.string() + " - scale 0 is not 1 to 64");
    EXPECT_EQ(recorder.writePng(path, 65).error, "Cannot write " + path.string() + " - scale 65 is not 1 to 64");
    EXPECT_TRUE(recorder.writePng(path, 64).ok());
}

// The parent directory is not created on demand. The message names the .tmp path because that is
// the file opened first.
TEST_F(PictureRecorderTest, MissingDirectoryIsReportedWithTheSystemReason) {
    PictureRecorder recorder;
    recorder.add(rowWith({1}));
    const auto path = dir() / "missing" / "picture.png";
    EXPECT_EQ(recorder.writePng(path).error,
              "Cannot create " + path.string() + ".tmp - No such file or directory");
}

// Here the failure comes at the last step, when the finished temporary file should take the
// target's name, so the cleanup has to remove a file that was already written.
TEST_F(PictureRecorderTest, FailedReplaceLeavesTheTargetAndNoTemporaryFile) {
    PictureRecorder recorder;
    recorder.add(rowWith({1}));
    const auto path = file("occupied.png");
    // A non-empty directory cannot be replaced by a file.
    std::filesystem::create_directories(path / "inside");

    const auto result = recorder.writePng(path);
    EXPECT_FALSE(result.ok());
    // rfind from position 0 tests for a prefix; the system's reason after it is left open, and is
    // printed if the check fails.
    EXPECT_EQ(result.error.rfind("Cannot replace " + path.string() + " - ", 0), 0U) << result.error;
    EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
    EXPECT_FALSE(hasTemporaryFiles(dir()));
}

}  // namespace
}  // namespace display_sim
