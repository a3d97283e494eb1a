// A library picture played, from the command line (`display_ctl picture play`)
// and through the console's API (POST /api/pictures/NAME/play), against the
// real image player and the display simulator: the player plays picture.bmp;
// once another library picture is played, the next pass sends that picture's
// rows, whole, and no pass of the first is cut short.
#include <filesystem>
#include <vector>

#include <httplib.h>

#include "display_ctl/pictures/bitmap_file.h"
#include "tests/display_ctl/picture_packets.h"
#include "tests/support/console_address.h"
#include "tests/support/player_e2e.h"

namespace player_e2e {
namespace {

namespace fs = std::filesystem;

// Rows told apart from each other and from the other picture's: row r of a
// picture lights columns first + r and first + r + 1 ... first + r + width - 1.
display_ctl::pictures::Picture bandPicture(int rows, int first, int width) {
    display_ctl::pictures::Picture picture{rows};
    for (int row = 0; row < rows; ++row) {
        for (int c = 0; c < width; ++c) picture.setLit(row, (first + row + c) % display_ctl::pictures::kColumns, true);
    }
    return picture;
}

enum class PlayedBy { commandLine, console };

class PicturePlay : public PlayerE2E, public testing::WithParamInterface<PlayedBy> {
protected:
    void SetUp() override {
        PlayerE2E::SetUp();
        ASSERT_FALSE(test_support::kDisplayCtlPath.empty()) << "display_ctl is not part of this build";
        ASSERT_TRUE(dir.writeFile("config.txt", configText(distinctMicros())));
        ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
        fs::create_directory(dir.file("pictures"));
    }

    void addToLibrary(const std::string& name, const display_ctl::pictures::Picture& picture) {
        const std::vector<std::uint8_t> bytes = display_ctl::pictures::bitmapFileBytes(picture);
        ASSERT_TRUE(dir.writeFile("pictures/" + name + ".bmp", std::string(bytes.begin(), bytes.end())));
    }

    // `display_ctl serve`, for the console's API: its port and token from the
    // address it prints.
    void startConsole() {
        std::string error;
        serve = test_support::ChildProcess::spawn(
            {std::string(test_support::kDisplayCtlPath), "serve", "--listen", "127.0.0.1:0"}, dir.env(), {}, &error);
        ASSERT_TRUE(serve) << error;
        const auto printed = test_support::printedAddress(*serve);
        ASSERT_TRUE(printed) << serve->stdoutText() << serve->stderrText();
        consolePort = printed->port;
        token = printed->token;
    }

    void play(const std::string& name) {
        if (GetParam() == PlayedBy::console) {
            playThroughConsole(name);
        } else {
            playFromCommandLine(name);
        }
    }

    void playThroughConsole(const std::string& name) {
        httplib::Client client("127.0.0.1", consolePort);
        const auto reply = client.Post("/api/pictures/" + name + "/play",
                                       httplib::Headers{{"Authorization", "Bearer " + token}}, "{}",
                                       "application/json");
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        ASSERT_EQ(reply->status, 200) << reply->body;
    }

    // display_ctl picture play NAME, run to its end.
    void playFromCommandLine(const std::string& name) {
        std::string error;
        const auto ctl = test_support::ChildProcess::spawn(
            {std::string(test_support::kDisplayCtlPath), "picture", "play", name}, dir.env(), {}, &error);
        ASSERT_TRUE(ctl) << error;
        const auto exit = ctl->waitForExit();
        ASSERT_TRUE(exit && exit->exitedWith(0)) << ctl->stderrText();
    }

    std::unique_ptr<test_support::ChildProcess> serve;
    int consolePort = 0;
    std::string token;
};

TEST_P(PicturePlay, TheNextPassPlaysTheNewPictureWholeAndNothingIsCut) {
    const display_ctl::pictures::Picture first = bandPicture(5, 0, 3);
    const display_ctl::pictures::Picture second = bandPicture(7, 12, 5);
    const std::vector<common::RowPacketBytes> firstRows = packetsOf(first);
    const std::vector<common::RowPacketBytes> secondRows = packetsOf(second);
    addToLibrary("first", first);
    addToLibrary("second", second);
    if (GetParam() == PlayedBy::console) startConsole();
    play("first");
    startSimulator();
    startPlayer({configOption(), bitmapOption(), portOption()});

    ASSERT_TRUE(sim->waitForPackets(2 * firstRows.size())) << outputTail();
    play("second");
    // The library picture goes; the one that plays stays.
    ASSERT_TRUE(fs::remove(dir.file("pictures/second.bmp")));
    const auto secondStart = [&]() -> std::optional<std::size_t> {
        const std::vector<common::RowPacketBytes> got = packetBytes();
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] == secondRows.front()) return i;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(test_support::waitUntil([&] {
        const auto start = secondStart();
        return start && sim->packetCount() >= *start + 3 * secondRows.size();
    })) << outputTail();

    const std::vector<common::RowPacketBytes> got = packetBytes();
    const std::size_t start = *secondStart();
    // Whole passes of the first picture, then only the second's rows in order.
    EXPECT_GE(start, 2 * firstRows.size());
    EXPECT_EQ(start % firstRows.size(), 0U) << "a pass of the first picture was cut at row " << start % firstRows.size();
    for (std::size_t i = 0; i < start; ++i) {
        ASSERT_EQ(got[i], firstRows[i % firstRows.size()]) << "packet " << i;
    }
    for (std::size_t i = start; i < got.size(); ++i) {
        ASSERT_EQ(got[i], secondRows[(i - start) % secondRows.size()]) << "packet " << i;
    }
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    EXPECT_TRUE(player->running());
}

INSTANTIATE_TEST_SUITE_P(Ways, PicturePlay, testing::Values(PlayedBy::commandLine, PlayedBy::console),
                         [](const testing::TestParamInfo<PlayedBy>& way) {
                             return way.param == PlayedBy::console ? "ThroughTheConsole" : "FromTheCommandLine";
                         });

}  // namespace
}  // namespace player_e2e
