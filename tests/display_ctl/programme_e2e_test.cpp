// The programme run for real: `display_ctl programme run` with the real image
// player against the display simulator, and under faketime for the hours.
// - The pictures arrive in order, each pass whole (never a pass of two
//   pictures), each for its programmed number of passes; the simulator's
//   packet log says which rows arrived.
// - Under faketime (a day's minute run ten times as fast), the mode follows
//   the opening hours across an opening and a closing; the runner ends
//   cleanly on SIGTERM and marks its entry ended.
#include <signal.h>

#include <ctime>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "display_ctl/pictures/bitmap_file.h"
#include "tests/display_ctl/picture_packets.h"
#include "tests/support/player_e2e.h"
#include "tests/support/sanitized_build.h"

namespace player_e2e {
namespace {

namespace fs = std::filesystem;

// Debian's faketime library (package faketime), the variant for programs
// with threads; preloaded directly, so that a signal reaches the runner itself
// and not the faketime wrapper.
std::optional<fs::path> faketimeLibrary() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib", error)) {
        const fs::path library = entry.path() / "faketime" / "libfaketimeMT.so.1";
        if (fs::exists(library, error)) return library;
    }
    return std::nullopt;
}

// Row r of a picture lights `width` columns from first + r: the rows of
// pictures of different widths are told apart.
display_ctl::pictures::Picture bandPicture(int rows, int first, int width) {
    display_ctl::pictures::Picture picture{rows};
    for (int row = 0; row < rows; ++row) {
        for (int c = 0; c < width; ++c) picture.setLit(row, (first + row + c) % display_ctl::pictures::kColumns, true);
    }
    return picture;
}

struct Named {
    std::string name;
    std::vector<common::RowPacketBytes> rows;
};

// The packets cut into whole passes: the name of each pass's picture, or a
// line saying where the packets stop making whole passes.
std::vector<std::string> passesOf(const std::vector<common::RowPacketBytes>& got, const std::vector<Named>& pictures,
                                  std::string& problem) {
    std::vector<std::string> passes;
    std::size_t at = 0;
    while (at < got.size()) {
        const Named* found = nullptr;
        for (const Named& picture : pictures) {
            if (got[at] == picture.rows.front()) found = &picture;
        }
        if (found == nullptr) {
            problem = "packet " + std::to_string(at) + " starts no picture";
            return passes;
        }
        if (got.size() - at < found->rows.size()) break;  // the pass still arriving
        for (std::size_t r = 0; r < found->rows.size(); ++r) {
            if (got[at + r] != found->rows[r]) {
                problem = "the pass of " + found->name + " from packet " + std::to_string(at) + " is cut at row " +
                          std::to_string(r);
                return passes;
            }
        }
        passes.push_back(found->name);
        at += found->rows.size();
    }
    return passes;
}

class ProgrammeRun : public PlayerE2E {
protected:
    void SetUp() override {
        PlayerE2E::SetUp();
        ASSERT_FALSE(test_support::kDisplayCtlPath.empty()) << "display_ctl is not part of this build";
        ASSERT_TRUE(dir.writeFile("config.txt", configText(distinctMicros())));
        ASSERT_TRUE(dir.writeFile("mode.txt", "2\n"));
        fs::create_directory(dir.file("pictures"));
    }

    Named addToLibrary(const std::string& name, const display_ctl::pictures::Picture& picture) {
        const std::vector<std::uint8_t> bytes = display_ctl::pictures::bitmapFileBytes(picture);
        EXPECT_TRUE(dir.writeFile("pictures/" + name + ".bmp", std::string(bytes.begin(), bytes.end())));
        return {name, packetsOf(picture)};
    }

    void startRunner(std::map<std::string, std::string> env = {}) {
        const std::vector<std::string> argv{std::string(test_support::kDisplayCtlPath), "programme", "run"};
        env.merge(dir.env());
        std::string error;
        runner = test_support::ChildProcess::spawn(argv, env, {}, &error);
        ASSERT_TRUE(runner) << error;
    }

    std::string runnerOutput() const {
        return runner ? "\n--- runner stdout ---\n" + runner->stdoutText() + "--- runner stderr ---\n" +
                            runner->stderrText()
                      : std::string();
    }

    std::unique_ptr<test_support::ChildProcess> runner;
};

TEST_F(ProgrammeRun, PicturesArriveInOrderInWholePassesForTheirPasses) {
    // Passes long enough (20 rows or more, 30 ms an ACK) for the runner to see
    // each one begin, from the player's entry, before it ends.
    const std::vector<Named> pictures{addToLibrary("a", bandPicture(24, 0, 3)),
                                      addToLibrary("b", bandPicture(20, 5, 5)),
                                      addToLibrary("c", bandPicture(22, 9, 7))};
    ASSERT_TRUE(dir.writeFile("programme.txt", "show a 2 passes\nshow b 1 pass\nshow c 3 passes\n"));
    startSimulator();
    startRunner();
    ASSERT_TRUE(test_support::waitUntil([&] { return dir.exists("picture.bmp"); })) << runnerOutput();
    EXPECT_EQ(dir.readFile("mode.txt"), "0\n");
    startPlayer({configOption(), bitmapOption(), portOption()});

    // Two rounds of the programme: 2 a, 1 b, 3 c, twice, and the next a begun.
    const std::vector<std::string> expected{"a", "a", "b", "c", "c", "c", "a", "a", "b", "c", "c", "c", "a"};
    std::string problem;
    std::vector<std::string> passes;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            passes = passesOf(packetBytes(), pictures, problem);
            return !problem.empty() || passes.size() >= expected.size();
        },
        std::chrono::seconds(90)))
        << outputTail() << runnerOutput();
    ASSERT_TRUE(problem.empty()) << problem << outputTail() << runnerOutput();
    passes.resize(expected.size());
    EXPECT_EQ(passes, expected) << runnerOutput();
    EXPECT_EQ(sim->faults(), display_sim::FaultCounts{});
    EXPECT_TRUE(runner->running()) << runnerOutput();
}

TEST_F(ProgrammeRun, UnderFaketimeTheModeFollowsTheOpeningHours) {
    const auto faketime = faketimeLibrary();
    if (!faketime) GTEST_SKIP() << "libfaketimeMT.so.1 is missing (Debian's faketime package)";
    // libfaketime and the sanitizers' interceptors deadlock at start-up now
    // and then (the runner never got past its first clock reading).
    if (test_support::kSanitizedBuild) GTEST_SKIP() << "libfaketime does not run under a sanitizer";
    // 2026-12-18 is a Friday; the clock starts ten seconds before the opening
    // and runs ten times as fast: open after about 1 s, closed 6 s later.
    ASSERT_TRUE(dir.writeFile("programme.txt", "hours fri 10:00-10:01\n"));
    // An offset from now: faketime's absolute start ("@...") with a rate does
    // not move its clock along here.
    constexpr std::int64_t kStart = 1'797'587'990;  // 2026-12-18 09:59:50 UTC
    const std::int64_t offset = kStart - static_cast<std::int64_t>(std::time(nullptr));
    startRunner({{"TZ", "UTC0"},
                 {"LD_PRELOAD", faketime->string()},
                 {"FAKETIME", (offset < 0 ? "" : "+") + std::to_string(offset) + " x10"}});
    std::vector<std::string> modes;
    const auto follow = [&](const std::string& wanted) {
        return test_support::waitUntil(
            [&] {
                const std::string mode = dir.readFile("mode.txt").value_or("");
                if (modes.empty() || modes.back() != mode) modes.push_back(mode);
                return mode == wanted;
            },
            std::chrono::seconds(30));
    };
    // Closed at the start: the runner writes 2 over the test's 2, then publishes.
    ASSERT_TRUE(test_support::waitUntil([&] { return dir.exists("programme.status"); })) << runnerOutput();
    ASSERT_TRUE(follow("0\n")) << runnerOutput();
    ASSERT_TRUE(follow("2\n")) << runnerOutput();
    EXPECT_EQ(modes, (std::vector<std::string>{"2\n", "0\n", "2\n"})) << runnerOutput();
    ASSERT_TRUE(runner->sendSignal(SIGTERM));
    const auto exit = runner->waitForExit();
    ASSERT_TRUE(exit && exit->exitedWith(0)) << runnerOutput();
    EXPECT_NE(dir.readFile("programme.status").value_or("").find("state=ended\n"), std::string::npos);
    EXPECT_NE(runner->stdoutText().find("The programme stopped"), std::string::npos);
}

}  // namespace
}  // namespace player_e2e
