/*
 * Runs the reader of the column on-times over texts in memory and over real files, and checks the
 * fault it returns, the echo it prints and the values it keeps. The table of texts goes through
 * readConfigText, with the expected echo built by the helpers. The file tests go through
 * BmpParser, with a scratch directory for the files and the console captured. In the last test
 * parseConfig has to run before parseBmp, because it sets the width that the bitmap's width is
 * compared with.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/console_output.h"
#include "player/bitmap.h"

namespace player {
namespace {

// A private directory under the system's temporary directory, removed with
// everything in it at the end of the test. Only std::filesystem, so that these
// tests run unchanged on Windows. path() is empty when no directory could be made.
class ScratchDir {
public:
    ScratchDir() {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) return;
        std::random_device entropy;
        // A name already taken (another test program running in parallel) is
        // simply passed over: create_directory reports it as not created.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = base / ("tessaline-player-test-" + std::to_string(entropy()));
            // False means either a taken name or an error, and both lead to another random name.
            // After 100 misses path_ is still empty, which the tests assert against before they
            // write anything.
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate;
                return;
            }
        }
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        // With an error code a failed removal is ignored instead of being thrown out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path file(std::string_view name) const { return path_ / name; }

    // Returns false when the file could not be written whole.
    bool writeFile(std::string_view name, std::string_view content) const {
        // Binary mode keeps each '\n' a single byte on Windows too, so the file holds exactly the
        // given content.
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing flushes the buffer, so a write that fails only at this point still marks the
        // stream before it is tested. A failed open shows up in the same test.
        out.close();
        return static_cast<bool>(out);
    }

private:
    std::filesystem::path path_;
};

// "1000 1010 1020 ..." : count numbers, each followed by `separator` except
// the last one, which is followed by `tail`.
std::string numberText(int count, const std::string& tail = "\n", const std::string& separator = " ") {
    // With the defaults, a count of 3 gives "1000 1010 1020\n". A count of 0 gives an empty text
    // without the tail.
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(1000 + 10 * i);
        text += i + 1 < count ? separator : tail;
    }
    return text;
}

std::string blahLines(const std::vector<unsigned>& values) {
    std::string text;
    for (const unsigned value : values) text += "Blah " + std::to_string(value) + '\n';
    return text;
}

// Must use the same formula as numberText, since the tests pair the two: for 24 numbers both end
// at 1000 + 10 * 23 = 1230.
std::vector<unsigned> firstNumbers(int count) {
    std::vector<unsigned> values;
    for (int i = 0; i < count; ++i) values.push_back(static_cast<unsigned>(1000 + 10 * i));
    return values;
}

// Models the echo after a read has failed: {1000, 2000} with filler 0 becomes those two values and
// 22 zeros. A list longer than size would be cut.
std::vector<unsigned> padded(std::vector<unsigned> values, unsigned filler, std::size_t size = 24) {
    values.resize(size, filler);
    return values;
}

struct ConfigCase {
    std::string name;
    std::string text;
    common::PlayerFault fault;
    std::vector<unsigned> echoed;  // the values on the "Blah " lines, in order
};

class ConfigText : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigText, ReadsEchoesAndJudges) {
    const ConfigCase& c = GetParam();
    std::istringstream text(c.text);
    const ConfigReading reading = readConfigText(text, 24);
    EXPECT_EQ(reading.fault, c.fault);
    EXPECT_EQ(reading.echo, blahLines(c.echoed));
    // The size is asserted for faulty texts as well, and it guards the indexing below.
    ASSERT_EQ(reading.onTimes.size(), 24U);
    // After a fault only the fault and the echo are compared, not the on-times.
    if (c.fault == common::PlayerFault::none) {
        for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(reading.onTimes[i], c.echoed[i]) << "column " << i;
    }
}

// The two faults differ in why reading stopped: the text ended too early, or something in it was
// no valid number. A failed stream still echoes until 24 lines are out, so "1000 2000 x 3000"
// gives 1000, 2000 and 22 zeros, and 3000 never appears. An empty text is different and echoes a
// single line.
INSTANTIATE_TEST_SUITE_P(
    Player, ConfigText,
    testing::Values(
        ConfigCase{"TwentyFourAndLineEnd", numberText(24), common::PlayerFault::none, firstNumbers(24)},
        ConfigCase{"OneNumberPerLine", numberText(24, "\n", "\n"), common::PlayerFault::none, firstNumbers(24)},
        ConfigCase{"TrailingBlankIsEnough", numberText(24, " "), common::PlayerFault::none, firstNumbers(24)},
        ConfigCase{"NothingAfterTheLast", numberText(24, ""), common::PlayerFault::configWidthMismatch, firstNumbers(24)},
        // The 24th read finds the end of the text: its echo carries no number read (0 here).
        ConfigCase{"TwentyThree", numberText(23), common::PlayerFault::configWidthMismatch, padded(firstNumbers(23), 0)},
        ConfigCase{"Empty", "", common::PlayerFault::configWidthMismatch, {0}},
        ConfigCase{"ThirtyNumbersExtraIgnored", numberText(30), common::PlayerFault::none, firstNumbers(24)},
        ConfigCase{"TextAfterTheNumbersIgnored", numberText(24, "\nremarks\n"), common::PlayerFault::none,
                   firstNumbers(24)},
        ConfigCase{"LetterAmongTheFirst24", "1000 2000 x 3000" + std::string(30, ' ') + "\n",
                   common::PlayerFault::configUnreadable, padded({1000, 2000}, 0)},
        ConfigCase{"LetterAsTheLast", numberText(23, " ") + "q\n", common::PlayerFault::configUnreadable,
                   padded(firstNumbers(23), 0)},
        // Too large for 16 bits: the stream stores its largest value and fails.
        ConfigCase{"ValueAbove65535", "65536 " + numberText(23), common::PlayerFault::configUnreadable,
                   padded({65535}, 0)},
        ConfigCase{"Largest", "65535 " + numberText(23), common::PlayerFault::none,
                   [] {
                       // 65535 followed by 1000 to 1220 makes 1 + 23 = 24 values.
                       std::vector<unsigned> v{65535};
                       const std::vector<unsigned> rest = firstNumbers(23);
                       v.insert(v.end(), rest.begin(), rest.end());
                       return v;
                   }()}),
    [](const testing::TestParamInfo<ConfigCase>& param) { return param.param.name; });

TEST(ConfigFile, ParseConfigEchoesTheBlahLinesAndKeepsTheOnTimes) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(dir.writeFile("config.txt", numberText(24)));
    BmpParser parser;
    // Must exist before parseConfig runs, or the echo would go past it to the real console.
    platform::OutputCapture capturedOutput;
    const common::PlayerFault fault = parser.parseConfig(dir.file("config.txt").string(), 24);
    EXPECT_EQ(capturedOutput.text(), blahLines(firstNumbers(24)));
    EXPECT_EQ(fault, common::PlayerFault::none);
    const std::vector<unsigned> expected = firstNumbers(24);
    ASSERT_EQ(parser.getOnTimes().size(), 24U);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(parser.getOnTimes()[i], expected[i]);
}

// A missing file differs from an empty text, which gives configWidthMismatch and one echoed line.
TEST(ConfigFile, MissingFileCannotBeOpenedAndPrintsNothing) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    BmpParser parser;
    platform::OutputCapture capturedOutput;
    const common::PlayerFault fault = parser.parseConfig(dir.file("absent.txt").string(), 24);
    EXPECT_EQ(capturedOutput.text(), "");
    EXPECT_EQ(fault, common::PlayerFault::configCannotOpen);
}

TEST(ConfigFile, BitmapWidthOtherThanTheConfiguredOneIsAFault) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(dir.writeFile("config.txt", numberText(24)));
    BmpParser parser;
    platform::OutputCapture capturedOutput;
    ASSERT_EQ(parser.parseConfig(dir.file("config.txt").string(), 24), common::PlayerFault::none);
    // Both calls name the same absent bitmap. For 23 the width fault comes back, so the width is
    // judged before the file is opened; for 24 that check passes and the opening fails.
    EXPECT_EQ(parser.parseBmp(dir.file("absent.bmp").string(), "COM99", 23, 1), common::PlayerFault::bitmapWidthMismatch);
    EXPECT_EQ(parser.parseBmp(dir.file("absent.bmp").string(), "COM99", 24, 1), common::PlayerFault::bitmapCannotOpen);
}

}  // namespace
}  // namespace player
