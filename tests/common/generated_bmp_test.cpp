// Bitmaps as people really make them: the PBM fixtures are cut or padded to
// widths 8, 13, 16 and 24, turned into 1-bit BMPs by ImageMagick (BMP3 and its
// default BMP, which has a 108- or 124-byte info header), Pillow (mode "1") and
// netpbm's ppmtobmp (image size 0), and read back, as written and with the
// palette order swapped. The lit pixels must be exactly the black pixels of
// the PBM. A tool that is not installed skips its cases with a message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bmp_reader.h"
#include "tests/common/lit_rows.h"
#include "tests/support/temp_state_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// A plain (P1) PBM: rows top first, '#' for black, '.' for white.
struct Pbm {
    int width = 0;
    int height = 0;
    std::vector<std::string> rows;
};

Pbm readPlainPbm(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) text += line.substr(0, line.find('#')) + '\n';
    std::istringstream tokens(text);
    std::string magic;
    Pbm pbm;
    tokens >> magic >> pbm.width >> pbm.height;
    EXPECT_EQ(magic, "P1") << path;
    for (int r = 0; r < pbm.height; ++r) {
        std::string row;
        for (int c = 0; c < pbm.width; ++c) {
            int bit = 0;
            tokens >> bit;
            row += bit != 0 ? '#' : '.';
        }
        pbm.rows.push_back(row);
    }
    EXPECT_TRUE(static_cast<bool>(tokens)) << path << " holds fewer pixels than its size says";
    return pbm;
}

Pbm croppedOrPadded(const Pbm& pbm, int width) {
    Pbm out{width, pbm.height, {}};
    for (const auto& row : pbm.rows) out.rows.push_back((row + std::string(width, '.')).substr(0, width));
    return out;
}

void writePlainPbm(const fs::path& path, const Pbm& pbm) {
    std::ofstream out(path);
    out << "P1\n" << pbm.width << ' ' << pbm.height << '\n';
    for (const auto& row : pbm.rows) {
        for (char pixel : row) out << (pixel == '#' ? "1 " : "0 ");
        out << '\n';
    }
}

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The same picture with the other palette order: the two palette entries
// trade places and every pixel bit flips.
void swapPaletteOrder(std::vector<std::uint8_t>& bmp) {
    const std::size_t paletteAt = 14 + u32At(bmp, 14);
    const std::size_t pixelsAt = u32At(bmp, 10);
    ASSERT_LE(paletteAt + 8, pixelsAt);
    ASSERT_LE(pixelsAt, bmp.size());
    for (std::size_t i = 0; i < 4; ++i) std::swap(bmp[paletteAt + i], bmp[paletteAt + 4 + i]);
    for (std::size_t i = pixelsAt; i < bmp.size(); ++i) bmp[i] = static_cast<std::uint8_t>(~bmp[i]);
}

struct Tool {
    std::string name;
    std::string presentCheck;  // a shell command that succeeds when the tool is there
    std::string command;       // {in} and {out} are replaced by the quoted paths
    std::uint32_t infoSize;    // the info header size this tool writes
    bool imageSizeZero;        // the tool leaves the image size 0
};

const std::vector<Tool>& tools() {
    static const std::vector<Tool> all{
        {"ImageMagickBmp3", "command -v convert", "convert {in} -type bilevel BMP3:{out}", 40, false},
        {"ImageMagickBmpBilevel", "command -v convert", "convert {in} -type bilevel {out}", 108, false},
        {"ImageMagickBmpPalette", "command -v convert", "convert {in} -type palette {out}", 124, false},
        {"PillowMode1", "/usr/bin/python3 -c 'import PIL'",
         "/usr/bin/python3 -c 'import sys; from PIL import Image; "
         "Image.open(sys.argv[1]).convert(\"1\").save(sys.argv[2], \"BMP\")' {in} {out}",
         40, false},
        {"Ppmtobmp", "command -v ppmtobmp", "ppmtobmp -bpp=1 {in} > {out}", 40, true},
    };
    return all;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool shellSucceeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

using GeneratedCase = std::tuple<std::string /*fixture*/, int /*width*/, std::size_t /*tool*/>;

class GeneratedBitmaps : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedBitmaps, LightExactlyTheBlackPixels) {
    const auto [fixture, width, toolIndex] = GetParam();
    const Tool& tool = tools()[toolIndex];
    if (!shellSucceeds(tool.presentCheck)) GTEST_SKIP() << tool.name << ": tool not installed (" << tool.presentCheck << ")";

    test_support::TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Pbm source = croppedOrPadded(readPlainPbm(fs::path(TESSALINE_BITMAP_FIXTURES) / fixture), width);
    const fs::path pbmPath = dir.file("in.pbm");
    const fs::path bmpPath = dir.file("out.bmp");
    writePlainPbm(pbmPath, source);
    const std::string command =
        replaced(replaced(tool.command, "{in}", quoted(pbmPath)), "{out}", quoted(bmpPath)) + " 2>" +
        quoted(dir.file("tool.err"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << dir.readFile("tool.err").value_or("");

    std::vector<std::uint8_t> bmp = readBytes(bmpPath);
    const auto written = readBmpHeaders(bmp);
    ASSERT_TRUE(written.has_value()) << tool.name << " wrote " << bmp.size() << " bytes";
    // Make sure the case covers the layout it is meant to cover.
    ASSERT_EQ(written->fileHeader.infoSize, tool.infoSize);
    ASSERT_EQ(written->infoHeader.bitsPerPixel, 1);
    ASSERT_EQ(written->infoHeader.imageSize == 0, tool.imageSizeZero);

    std::vector<std::string> expected;
    for (const auto& row : source.rows) expected.push_back(row + std::string(24 - row.size(), '.'));
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "palette order swapped" : "palette order as written");
        if (swapped) swapPaletteOrder(bmp);
        const auto headers = readBmpHeaders(bmp);
        ASSERT_TRUE(headers.has_value());
        ASSERT_EQ(checkBmp(headers->fileHeader, headers->infoHeader, 24, 1), PlayerFault::none);
        const BitmapPicture picture = unpackBitmap(bmp, *headers);
        EXPECT_EQ(picture.width, width);
        EXPECT_EQ(litRows(picture, 24), expected);
    }
}

std::string caseName(const ::testing::TestParamInfo<GeneratedCase>& testInfo) {
    const auto& [fixture, width, toolIndex] = testInfo.param;
    return fixture.substr(0, fixture.find('.')) + "_width" + std::to_string(width) + "_" + tools()[toolIndex].name;
}

INSTANTIATE_TEST_SUITE_P(Tools, GeneratedBitmaps,
                         ::testing::Combine(::testing::Values(std::string("arrow13x6.pbm"), std::string("word24x8.pbm")),
                                            ::testing::Values(8, 13, 16, 24), ::testing::Range<std::size_t>(0, tools().size())),
                         caseName);

// The committed example picture is what its script draws, and reads back as
// a 24-wide picture whose top row is blank and whose second row is the top of
// the heart.
TEST(ExampleBitmap, IsWhatItsScriptWritesAndReadsTopRowFirst) {
    if (!shellSucceeds("test -x /usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 not installed";
    test_support::TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path examples(TESSALINE_EXAMPLES_DIR);
    const fs::path drawn = dir.file("drawn.bmp");
    ASSERT_TRUE(shellSucceeds("/usr/bin/python3 " + quoted(examples / "make_example_bitmap.py") + " " + quoted(drawn)));
    const std::vector<std::uint8_t> committed = readBytes(examples / "tessaline.bmp");
    EXPECT_EQ(readBytes(drawn), committed) << "run examples/make_example_bitmap.py and commit tessaline.bmp";

    const auto headers = readBmpHeaders(committed);
    ASSERT_TRUE(headers.has_value());
    ASSERT_EQ(checkBmp(headers->fileHeader, headers->infoHeader, 24, 1), PlayerFault::none);
    const BitmapPicture picture = unpackBitmap(committed, *headers);
    EXPECT_EQ(picture.width, 24);
    EXPECT_EQ(picture.rowCount, 32);
    const auto rows = litRows(picture, 24);
    ASSERT_GE(rows.size(), 2U);
    EXPECT_EQ(rows[0], "........................");
    EXPECT_EQ(rows[1], "...######......######...");
}

}  // namespace
}  // namespace common
