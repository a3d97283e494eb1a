// The operator's console in a real headless browser, end to end: the real
// display_ctl serve, the real bitmap_player on the display simulator, and
// Chromium driven by console_browser.py. The page draws a pattern, sends it
// and switches the mode; the simulator must then receive exactly that framed
// pattern, and the page must show the pattern taken and the new mode. Then
// the page uploads a PNG, previews, saves and plays it: picture.bmp must be
// that picture as `display_ctl picture add` converts it, and from the next
// pass on the simulator receives its rows, whole, with no pass of the picture
// before cut. The "Now showing" strip must draw it with its row marker moving.
// The script then checks the pictures panel's words, runs axe-core and its own
// measures of the page (desktop and phone, dark and light), and asks for the
// console to be stopped and started again: the test does both, on the same
// port. Once the script has killed the player, its card says it is not running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/player_e2e.h"
#include "display_ctl/pictures/bitmap_file.h"
#include "display_ctl/pictures/convert.h"
#include "tests/display_ctl/picture_packets.h"
#include "tests/display_ctl/pictures/image_encoders.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/midi_fifo_writer.h"

#ifndef TESSALINE_CONSOLE_BROWSER_SCRIPT
#define TESSALINE_CONSOLE_BROWSER_SCRIPT ""
#endif
#ifndef TESSALINE_SCREENSHOT_DIR
#define TESSALINE_SCREENSHOT_DIR ""
#endif
#ifndef TESSALINE_AXE_CORE_JS
#define TESSALINE_AXE_CORE_JS ""
#endif

namespace player_e2e {
namespace {

using test_support::ChildProcess;

struct Stroke {
    int row0, column0, row1, column1;  // a straight line along a row or a column
};

// A stroke along a row, one down a column, a single click, and a stroke that
// erases (it starts on a lit cell). The browser script then lights the last
// column of the last stroke's row with the keyboard (End, Space).
const std::vector<Stroke> kStrokes{
    {0, 0, 0, 23}, {1, 5, 7, 5}, {3, 12, 3, 12}, {0, 20, 0, 23}, {6, 8, 6, 15},
};

std::array<int, 16> numbersDrawn() {
    std::array<std::array<bool, 24>, 8> lit{};
    for (const Stroke& s : kStrokes) {
        const bool paint = !lit[static_cast<std::size_t>(s.row0)][static_cast<std::size_t>(s.column0)];
        for (int r = std::min(s.row0, s.row1); r <= std::max(s.row0, s.row1); ++r) {
            for (int c = std::min(s.column0, s.column1); c <= std::max(s.column0, s.column1); ++c) {
                lit[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = paint;
            }
        }
    }
    auto& last = lit[static_cast<std::size_t>(kStrokes.back().row1)][23];
    last = !last;
    std::array<int, 16> numbers{};
    for (std::size_t r = 0; r < 8; ++r) {
        for (std::size_t b = 0; b < 12; ++b) {
            if (lit[r][b]) numbers[2 * r] |= 1 << b;
            if (lit[r][12 + b]) numbers[2 * r + 1] |= 1 << b;
        }
    }
    return numbers;
}

std::string strokeText(const Stroke& s) {
    return std::to_string(s.row0) + "," + std::to_string(s.column0) + "-" + std::to_string(s.row1) + "," +
           std::to_string(s.column1);
}

std::string screenshotDir() {
    // TESSALINE_SCREENSHOT_DIR=docs refreshes the pictures the README shows.
    const char* chosen = std::getenv("TESSALINE_SCREENSHOT_DIR");
    return chosen != nullptr && *chosen != '\0' ? chosen : TESSALINE_SCREENSHOT_DIR;
}

std::string axeCoreScript() {
    const char* chosen = std::getenv("TESSALINE_AXE_CORE_JS");
    return chosen != nullptr && *chosen != '\0' ? chosen : TESSALINE_AXE_CORE_JS;
}

// The script prints a cue and goes on watching the page: true once the cue is
// there, false when the script ends (or takes too long) without it.
bool waitForCue(ChildProcess& script, std::string_view cue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
        if (script.waitForStdout(cue, std::chrono::milliseconds(200))) return true;
        if (!script.running()) return script.stdoutText().find(cue) != std::string::npos;
    }
    return false;
}

class ConsoleInBrowser : public PlayerE2E {
protected:
    std::unique_ptr<ChildProcess> startServe(const std::string& listen) {
        std::string error;
        auto started = ChildProcess::spawn(
            {std::string(test_support::kDisplayCtlPath), "serve", "--listen", listen}, dir.env(), {}, &error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    std::unique_ptr<ChildProcess> serve;
    std::unique_ptr<ChildProcess> browser;
};

TEST_F(ConsoleInBrowser, DrawnPatternReachesTheDisplayFramedAndThePageFollows) {
    ASSERT_FALSE(test_support::kDisplayCtlPath.empty());
    ASSERT_FALSE(std::string_view(TESSALINE_CONSOLE_BROWSER_SCRIPT).empty());
    ASSERT_TRUE(std::filesystem::is_regular_file(axeCoreScript()))
        << "axe-core is missing at " << axeCoreScript()
        << ": tools/check.sh installs it (npm install --prefix build/tools axe-core@<the version check.sh names>)";
    ASSERT_TRUE(dir.writeFile("config.txt", configText(distinctMicros())));
    bmptest::BmpSpec picture;
    picture.picture = {"#......................#"};
    picture.height = 1;
    bmptest::writeBmpFile(dir.file("picture.bmp"), picture);
    ASSERT_TRUE(dir.writeFile("mode.txt", "2\n"));  // hold: the player waits, the pattern stays pending
    // A tall picture in the library: its thumbnail must still show every row.
    bmptest::BmpSpec tall;
    tall.height = 120;
    for (int r = 0; r < tall.height; ++r) tall.picture.push_back(std::string(static_cast<std::size_t>(r % 24), '.') + "#");
    std::filesystem::create_directories(dir.file("pictures"));
    bmptest::writeBmpFile(dir.file("pictures/tall.bmp"), tall);

    startSimulator();
    startPlayer({configOption(), bitmapOption(), portOption()});
    ASSERT_TRUE(player->waitForStdout("Blah")) << outputTail();

    serve = startServe("127.0.0.1:0");
    ASSERT_TRUE(serve);
    ASSERT_TRUE(serve->waitForStdout("\n")) << serve->stderrText();
    const std::string address = serve->stdoutLines().at(0);
    ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
    ASSERT_NE(address.find("/?token="), std::string::npos) << address;

    // A 48 x 20 image: a black frame with a black bar across its middle.
    picture_images::Image image(48, 20);
    image.fillRect(0, 0, 48, 2, picture_images::kBlack);
    image.fillRect(0, 18, 48, 2, picture_images::kBlack);
    image.fillRect(0, 8, 48, 4, picture_images::kBlack);
    const picture_images::Bytes png = picture_images::encodePng(image);
    ASSERT_TRUE(dir.writeFile("upload.png", std::string(png.begin(), png.end())));

    std::vector<std::string> argv{"/usr/bin/python3", TESSALINE_CONSOLE_BROWSER_SCRIPT, address, screenshotDir(),
                                  dir.file("upload.png").string(), std::to_string(player->pid()), axeCoreScript()};
    for (const Stroke& stroke : kStrokes) argv.push_back(strokeText(stroke));
    std::string error;
    browser = ChildProcess::spawn(argv, {}, {}, &error);
    ASSERT_TRUE(browser) << error;

    // The console stopped and started again on its port, when the script asks.
    ASSERT_TRUE(waitForCue(*browser, "console: stop it")) << browser->stdoutText() << browser->stderrText();
    ASSERT_TRUE(serve->sendSignal(SIGTERM));
    const auto stopped = serve->waitForExit();
    ASSERT_TRUE(stopped) << serve->stderrText();
    ASSERT_TRUE(waitForCue(*browser, "console: start it")) << browser->stdoutText() << browser->stderrText();
    const std::string origin = address.substr(0, address.find("/?token="));
    serve = startServe(origin.substr(std::string_view("http://").size()));
    ASSERT_TRUE(serve);
    ASSERT_TRUE(serve->waitForStdout("\n")) << serve->stderrText();
    EXPECT_EQ(serve->stdoutLines().at(0), address) << "the same port and token";

    const auto finished = browser->waitForExit(std::chrono::seconds(200));
    ASSERT_TRUE(finished) << browser->stdoutText() << browser->stderrText();
    ASSERT_TRUE(finished->exitedWith(0)) << browser->stdoutText() << browser->stderrText() << outputTail();
    const std::string steps = browser->stdoutText();
    EXPECT_NE(steps.find("sent: Pending"), std::string::npos) << steps;
    EXPECT_NE(steps.find("taken: Taken"), std::string::npos) << steps;
    EXPECT_NE(steps.find("mode: 0\\n"), std::string::npos) << steps;

    // Exactly the framed pattern drawn, then the bitmap's row.
    const std::array<int, 16> numbers = numbersDrawn();
    ASSERT_TRUE(test_support::waitUntil([&] { return sim->packetCount() >= 20; })) << outputTail();
    const std::vector<common::RowPacketBytes> packets = packetBytes();
    std::vector<common::RowPacketBytes> expected;
    for (const OnTimes& row : framedRows(numbers, distinctTicks(), true)) expected.push_back(playerPacket(row));
    ASSERT_GE(packets.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(packets[i], expected[i]) << "row " << i << " of the framed pattern";
    }
    EXPECT_FALSE(dir.exists("user.txt"));
    EXPECT_EQ(dir.readFile("mode.txt"), "0\n");

    // The uploaded picture, saved and playing, as the command line converts it.
    EXPECT_NE(steps.find("preview: 10 rows"), std::string::npos) << steps;
    EXPECT_NE(steps.find("playing: browser"), std::string::npos) << steps;
    const auto converted = display_ctl::pictures::convertImage(png);
    ASSERT_TRUE(std::holds_alternative<display_ctl::pictures::Picture>(converted));
    const std::vector<std::uint8_t> bitmap = display_ctl::pictures::bitmapFileBytes(std::get<display_ctl::pictures::Picture>(converted));
    EXPECT_EQ(dir.readFile("pictures/browser.bmp"), std::string(bitmap.begin(), bitmap.end()));
    EXPECT_EQ(dir.readFile("picture.bmp"), std::string(bitmap.begin(), bitmap.end()));

    // On the display: after the framed pattern, whole passes of the first
    // picture (one row), then only the uploaded picture's rows, in order.
    const common::RowPacketBytes firstRow = packets.at(expected.size());
    const std::vector<common::RowPacketBytes> uploaded = packetsOf(std::get<display_ctl::pictures::Picture>(converted));
    const std::vector<common::RowPacketBytes> all = packetBytes();
    std::size_t start = expected.size();
    while (start < all.size() && all[start] == firstRow) ++start;
    ASSERT_GE(all.size(), start + uploaded.size()) << "no whole pass of the uploaded picture reached the display";
    for (std::size_t i = start; i < all.size(); ++i) {
        ASSERT_EQ(all[i], uploaded[(i - start) % uploaded.size()]) << "packet " << i;
    }

    // The strip followed it, and the player's card its death.
    EXPECT_NE(steps.find("strip: 10 rows"), std::string::npos) << steps;
    EXPECT_NE(steps.find("card: bitmap_player / not running"), std::string::npos) << steps;
    for (const char* view : {"desktop dark", "desktop light", "phone dark", "phone light", "lost"}) {
        EXPECT_NE(steps.find(std::string("axe: no violation in ") + view), std::string::npos) << view << "\n" << steps;
    }
    const auto ended = player->waitForExit();
    EXPECT_TRUE(ended && ended->killedBy(SIGKILL));
}

// The Programme panel: the page edits the programme the runner runs, and the
// step playing changes, on the panel and on the strip.
TEST_F(ConsoleInBrowser, AProgrammeEditedInThePageChangesTheStep) {
    ASSERT_FALSE(test_support::kDisplayCtlPath.empty());
    ASSERT_FALSE(std::string_view(TESSALINE_CONSOLE_BROWSER_SCRIPT).empty());
    ASSERT_TRUE(dir.writeFile("config.txt", configText(distinctMicros())));
    std::filesystem::create_directory(dir.file("pictures"));
    bmptest::BmpSpec first;
    first.picture = {"#.......................", ".#......................", "..#....................."};
    first.height = 3;
    bmptest::writeBmpFile(dir.file("pictures/first.bmp"), first);
    bmptest::BmpSpec second;
    second.picture = {"########################", "#......................#", "#......................#",
                      "#......................#", "########################"};
    second.height = 5;
    bmptest::writeBmpFile(dir.file("pictures/second.bmp"), second);
    ASSERT_TRUE(dir.writeFile("programme.txt", "show first 100000 passes\n"));
    ASSERT_TRUE(dir.writeFile("mode.txt", "2\n"));

    std::string error;
    auto runner = ChildProcess::spawn({std::string(test_support::kDisplayCtlPath), "programme", "run"}, dir.env(), {},
                                      &error);
    ASSERT_TRUE(runner) << error;
    ASSERT_TRUE(test_support::waitUntil([&] { return dir.exists("picture.bmp"); })) << runner->stderrText();
    startSimulator();
    startPlayer({configOption(), bitmapOption(), portOption()});
    serve = ChildProcess::spawn({std::string(test_support::kDisplayCtlPath), "serve", "--listen", "127.0.0.1:0"},
                                dir.env(), {}, &error);
    ASSERT_TRUE(serve) << error;
    ASSERT_TRUE(serve->waitForStdout("\n")) << serve->stderrText();
    const std::string address = serve->stdoutLines().at(0);

    browser = ChildProcess::spawn({"/usr/bin/python3", TESSALINE_CONSOLE_BROWSER_SCRIPT, "programme", address, "3", "5"},
                                  {}, {}, &error);
    ASSERT_TRUE(browser) << error;
    const auto finished = browser->waitForExit(std::chrono::seconds(170));
    ASSERT_TRUE(finished) << browser->stdoutText() << browser->stderrText();
    ASSERT_TRUE(finished->exitedWith(0)) << browser->stdoutText() << browser->stderrText() << runner->stderrText()
                                         << outputTail();
    const std::string steps = browser->stdoutText();
    EXPECT_NE(steps.find("programme: Open; playing first (step 1)"), std::string::npos) << steps;
    EXPECT_NE(steps.find("step: playing, "), std::string::npos) << steps;
    EXPECT_EQ(dir.readFile("programme.txt"), "show first 1 passes\nshow second 1 min\n");
}

// A picture of `rows` rows, row r lighting column r mod 24 (every row tells
// which it is), as the library holds it.
void writeTallPicture(const std::filesystem::path& path, int rows) {
    bmptest::BmpSpec shape;
    for (int r = 0; r < rows; ++r) {
        std::string row(24, '.');
        row[static_cast<std::size_t>(r % 24)] = '#';
        shape.picture.push_back(row);
    }
    shape.height = rows;
    bmptest::writeBmpFile(path, shape);
}

// The strip against what the simulator receives: a Play in the middle of a
// pass, a user pattern, live mode, the library followed from the command line,
// remove and undo, and a bridge stopped, then killed.
TEST_F(ConsoleInBrowser, TheStripShowsWhatTheDeviceReceives) {
    ASSERT_FALSE(test_support::kDisplayCtlPath.empty());
    ASSERT_FALSE(test_support::kMidiBridgePath.empty());
    ASSERT_TRUE(dir.writeFile("config.txt", configText(distinctMicros())));
    std::filesystem::create_directory(dir.file("pictures"));
    writeTallPicture(dir.file("pictures/tall.bmp"), 60);
    writeTallPicture(dir.file("pictures/short.bmp"), 3);
    std::filesystem::create_hard_link(dir.file("pictures/tall.bmp"), dir.file("picture.bmp"));
    ASSERT_TRUE(dir.writeFile("mode.txt", "0\n"));
    ASSERT_EQ(::mkfifo(dir.file("midi0").c_str(), 0666), 0);

    // Both programs share COM3, as installed.
    startSimulator({}, "COM3");
    startPlayer({configOption(), bitmapOption(), "-pCOM3"});
    std::string error;
    auto bridge = ChildProcess::spawn({std::string(test_support::kMidiBridgePath)}, dir.env(), {}, &error);
    ASSERT_TRUE(bridge) << error;
    test_support::MidiFifoWriter midi;
    ASSERT_TRUE(midi.connect(dir.file("midi0"))) << bridge->stderrText();
    ASSERT_TRUE(midi.send({0x90, 60, 100}));  // note 60 lights column 0 of the live row

    serve = ChildProcess::spawn({std::string(test_support::kDisplayCtlPath), "serve", "--listen", "127.0.0.1:0"},
                                dir.env(), {}, &error);
    ASSERT_TRUE(serve) << error;
    ASSERT_TRUE(serve->waitForStdout("\n")) << serve->stderrText();
    const std::string address = serve->stdoutLines().at(0);

    browser = ChildProcess::spawn({"/usr/bin/python3", TESSALINE_CONSOLE_BROWSER_SCRIPT, "--truth", address,
                                   std::string(test_support::kDisplayCtlPath), dir.path().string(),
                                   std::to_string(bridge->pid())},
                                  {}, {}, &error);
    ASSERT_TRUE(browser) << error;
    // Played mid-pass: the device takes nothing more while the page is watched.
    ASSERT_TRUE(browser->waitForStdout("played\n", std::chrono::seconds(90)))
        << browser->stdoutText() << browser->stderrText();
    sim->setAckMode(display_sim::AckMode::silent);
    const std::size_t packetsWhenSilenced = sim->packetCount();
    ASSERT_TRUE(browser->waitForStdout("held:", std::chrono::seconds(30)))
        << browser->stdoutText() << browser->stderrText();
    // The strip held "tall" while the device had not one row of "short".
    EXPECT_LE(sim->packetCount(), packetsWhenSilenced + 1);
    EXPECT_EQ(dir.readFile("picture.bmp"), dir.readFile("pictures/short.bmp"));
    sim->setAckMode(display_sim::AckMode::handshake);

    const auto finished = browser->waitForExit(std::chrono::seconds(170));
    ASSERT_TRUE(finished) << browser->stdoutText() << browser->stderrText();
    ASSERT_TRUE(finished->exitedWith(0)) << browser->stdoutText() << browser->stderrText() << outputTail();
    const std::string steps = browser->stdoutText();
    EXPECT_NE(steps.find("switched: Row "), std::string::npos) << steps;
    EXPECT_NE(steps.find("pattern: 19 framed rows drawn"), std::string::npos) << steps;
    EXPECT_NE(steps.find("undone: cli-added is back"), std::string::npos) << steps;
    EXPECT_NE(steps.find("live: Live"), std::string::npos) << steps;
    EXPECT_NE(steps.find("card: midi_bridge / stopped or hung"), std::string::npos) << steps;
    EXPECT_NE(steps.find("card: midi_bridge / not running: gone"), std::string::npos) << steps;
}


}  // namespace
}  // namespace player_e2e
