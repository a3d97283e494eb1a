// The drawing of a framed user pattern between two bitmap rows, fed straight
// to the view and the recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/display_sim/framed_sequence.h"
#include "tests/display_sim/png_reading.h"
#include "tests/support/temp_state_dir.h"
#include "display_sim/png_writer.h"
#include "display_sim/row_view.h"

namespace display_render_test {
namespace {

using display_sim::PictureRecorder;
using display_sim::RowView;
using display_sim::ViewMode;

// The recorder is given the whole sequence before it writes, so the brightness scale is already
// known for the first row: its 10 ticks are drawn as half of 20.
TEST(FramedPicture, PngShowsTheFramedPatternBetweenTheBitmapRows) {
    const test_support::TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    PictureRecorder recorder;
    for (const auto& row : receivedSequence()) recorder.add(row);
    const auto path = dir.file("show.png");
    ASSERT_TRUE(recorder.writePng(path, 3).ok());

    const auto picture = readGreyPng(path);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, 72U);
    // At scale 3, 24 columns make 72 pixels and 21 packets make 63 pixel rows.
    ASSERT_EQ(picture->height, 21U * 3U);
    for (std::uint32_t y = 0; y < picture->height; ++y) {
        // Three pixel rows share one packet: rows 0 to 2 belong to the first, and row 25 to index
        // 8.
        const std::string& cells = kExpectedPicture[y / 3];
        const std::vector<std::uint8_t> actual(picture->pixels.begin() + y * picture->width,
                                               picture->pixels.begin() + (y + 1) * picture->width);
        EXPECT_EQ(actual, expectedPixelRow(cells, 3)) << "pixel row " << y << " (packet " << y / 3 + 1 << ": "
                                                     << cells << ")";
    }
}

TEST(FramedPicture, PlainViewShowsOneLinePerPacketInOrder) {
    // One view has to see all rows in order, because it scales each against the highest on-time so
    // far. The same 10 ticks give '@' in the first row and '+' in the last.
    RowView view(ViewMode::plain);
    const auto rows = receivedSequence();
    ASSERT_EQ(rows.size(), kExpectedPicture.size());
    for (std::size_t n = 0; n < rows.size(); ++n) {
        EXPECT_EQ(view.line(rows[n]), expectedPlainLine(n + 1, kExpectedPicture[n], n == 0)) << "packet " << n + 1;
    }
}

}  // namespace
}  // namespace display_render_test
