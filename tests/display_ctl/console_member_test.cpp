// Pictures against a member of the operators' group: someone who holds the
// token and may write the state directory. Uploads in parallel, a GIF whose
// frame declares billions of pixels, a sparse 64 MiB bitmap in the library
// and a status entry naming one. The real programs run; the console's memory
// is read from /proc (its peak's growth over its own peak before the attack,
// generous enough for sanitizer builds), and a termination must end it
// within a second whatever it converts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_descriptor_posix.h"
#include "state/program_status.h"
#include "tests/display_ctl/pictures/image_encoders.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/player_entry.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueDescriptor;
using test_support::ChildProcess;
using test_support::TempStateDir;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kUploadBytes = 32 * kMiB;

std::string asText(const picture_images::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A file's field from /proc/<pid>/status, in bytes ("VmHWM", "VmRSS") or as
// a count ("Threads").
std::optional<std::size_t> statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(field + ":")) continue;
        const std::size_t number = std::stoul(line.substr(field.size() + 1));
        return line.ends_with("kB") ? number * 1024 : number;
    }
    return std::nullopt;
}

UniqueDescriptor connectTo(int port) {
    return test_support::connectToLoopback(port, {.send = std::chrono::seconds(10), .receive = std::chrono::seconds(10)});
}

bool sendText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// What the server answered on `fd` (until it closes or a limit passes).
std::string answerOn(int fd) {
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos || answer.find('}') == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

int statusOf(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(answer.substr(9, 3));
}

// A bitmap the image player would take (24 pixels wide, one bit a pixel)
// whose headers declare `rows` rows: only the headers are written, and the
// file is stretched to the rows' length without a byte of them (sparse).
bool writeSparseBitmap(const fs::path& path, std::uint32_t rows) {
    const std::uint32_t rowBytes = rows * 4;
    std::string head;
    auto put = [&head](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) head += static_cast<char>(value >> (8 * i) & 0xFFU);
    };
    head += "BM";
    put(62 + rowBytes, 4);
    put(0, 4);
    put(62, 4);
    put(40, 4);
    put(24, 4);
    put(rows, 4);
    put(1, 2);
    put(1, 2);
    put(0, 4);
    put(rowBytes, 4);
    put(2835, 4);
    put(2835, 4);
    put(2, 4);
    put(0, 4);
    put(0x00FFFFFF, 4);  // entry 0 white
    put(0, 4);           // entry 1 black
    const UniqueDescriptor fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664)};
    return fd.valid() && ::write(fd.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
           ::ftruncate(fd.get(), static_cast<off_t>(62 + static_cast<std::uint64_t>(rowBytes))) == 0;
}

class PictureMember : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test_support::kDisplayCtlPath.empty());
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(dir.writeFile("console.token", std::string(64, 'k') + "\n"));
        ASSERT_EQ(::chmod(dir.file("console.token").c_str(), 0640), 0);
        std::error_code error;
        ASSERT_TRUE(fs::create_directory(dir.file("pictures"), error)) << error.message();
    }

    void serve() {
        auto env = dir.env();
        env["TESSALINE_RUNTIME_DIR"] = dir.path().string();
        std::string error;
        console = ChildProcess::spawn(
            {std::string(test_support::kDisplayCtlPath), "serve", "--listen", "127.0.0.1:0"}, env, {}, &error);
        ASSERT_TRUE(console) << error;
        ASSERT_TRUE(console->waitForStdout("\n")) << console->stderrText();
        const std::string line = console->stdoutLines().at(0);
        port = std::stoi(line.substr(std::string("http://127.0.0.1:").size()));
        token = line.substr(line.find("token=") + 6);
        // The console's peak so far: what it needs before anyone attacks.
        ASSERT_EQ(get("/api/state").first, 200);
        const auto peak = statusField(console->pid(), "VmHWM");
        ASSERT_TRUE(peak);
        peakBefore = *peak;
    }

    std::pair<int, std::string> get(const std::string& path) const {
        httplib::Client http("127.0.0.1", port);
        http.set_read_timeout(30s);
        auto result = http.Get(path, {{"Authorization", "Bearer " + token}});
        return result ? std::pair{result->status, result->body} : std::pair{0, std::string()};
    }

    std::string uploadHead(std::size_t length, const std::string& path = "/api/pictures/preview") const {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: image/gif\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    }

    // How much the console's peak grew over its peak before the attack.
    std::size_t peakGrowth(const std::string& attack) const {
        const std::size_t peak = statusField(console->pid(), "VmHWM").value_or(0);
        const std::size_t growth = peak > peakBefore ? peak - peakBefore : 0;
        std::cout << "[ figures ] " << attack << ": console peak " << peak / 1024 << " KiB, "
                  << growth / 1024 << " KiB over " << peakBefore / 1024 << " KiB before\n";
        return growth;
    }

    // SIGTERM; how long until the console had ended (cleanly).
    std::chrono::milliseconds terminate() {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(console->sendSignal(SIGTERM));
        const auto exit = console->waitForExit(30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_TRUE(exit && exit->exitedWith(0)) << console->stderrText();
        return took;
    }

    TempStateDir dir;
    std::unique_ptr<ChildProcess> console;
    int port = 0;
    std::string token;
    std::size_t peakBefore = 0;
};

TEST_F(PictureMember, EightParallelFullSizeUploadsBufferOneBodyAtATime) {
    serve();
    // 32 MiB each: a GIF's first bytes, then nothing it can decode.
    const std::string body = "GIF89a" + std::string(kUploadBytes - 6, '\0');
    std::vector<std::future<int>> uploads;
    for (int i = 0; i < 8; ++i) {
        uploads.push_back(std::async(std::launch::async, [&] {
            const UniqueDescriptor fd = connectTo(port);
            if (!fd.valid() || !sendText(fd.get(), uploadHead(body.size()))) return 0;
            sendText(fd.get(), body);  // the console may stop reading once it has answered
            return statusOf(answerOn(fd.get()));
        }));
    }
    // Each is refused: as no image (400), or told to retry (503), or cut off
    // while it still sends (0) once the console has answered it.
    int refusedAsBusy = 0;
    for (auto& upload : uploads) {
        const int status = upload.get();
        EXPECT_TRUE(status == 0 || status == 400 || status == 503) << status;
        refusedAsBusy += status == 503 ? 1 : 0;
    }
    std::cout << "[ figures ] " << refusedAsBusy << " of 8 uploads read 503 before their body\n";
    // Eight bodies held at once were 262 MiB; one is 32 MiB. The bound leaves
    // room for a sanitizer build's shadow memory.
    EXPECT_LT(peakGrowth("8 parallel 32 MiB uploads"), 128 * kMiB);
    EXPECT_EQ(get("/api/state").first, 200);
}

TEST_F(PictureMember, TheConversionsTurnIsTakenFromTheHeadersBeforeAnyBodyByte) {
    serve();
    // The first upload's headers take the turn; its body is still to come.
    const UniqueDescriptor first = connectTo(port);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(sendText(first.get(), uploadHead(kUploadBytes)));
    ASSERT_TRUE(sendText(first.get(), "GIF89a"));
    // A second upload's headers alone are answered: no body byte is sent.
    std::string second;
    ASSERT_TRUE(test_support::waitUntil([&] {
        const UniqueDescriptor fd = connectTo(port);
        if (!fd.valid() || !sendText(fd.get(), uploadHead(kUploadBytes, "/api/pictures/other"))) return false;
        second = answerOn(fd.get());
        return statusOf(second) == 503;
    })) << second;
    EXPECT_NE(second.find("Retry-After: 1"), std::string::npos) << second;
    EXPECT_FALSE(fs::exists(dir.file("pictures/other.bmp")));
}

TEST_F(PictureMember, AGifFrameLargerThanItsCanvasIsRefusedFromTheCommandLine) {
    // 24 x 1 canvas, one 65535 x 65535 frame: 4.3 billion pixels in 2.9 MB.
    const std::string bomb = asText(picture_images::encodeWhiteGif(24, 1, 65535, 65535));
    ASSERT_TRUE(dir.writeFile("bomb.gif", bomb));
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    auto add = ChildProcess::spawn(
        {std::string(test_support::kDisplayCtlPath), "picture", "add", "bomb", dir.file("bomb.gif").string()},
        dir.env(), {}, &error);
    ASSERT_TRUE(add) << error;
    const auto exit = add->waitForExit(60s);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1)) << add->stderrText();
    EXPECT_NE(add->stderrText().find("bomb.gif: a GIF frame larger than its canvas (65535 x 65535 on 24 x 1)"),
              std::string::npos)
        << add->stderrText();
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(fs::exists(dir.file("pictures/bomb.bmp")));
}

TEST_F(PictureMember, AGifFrameLargerThanItsCanvasIsRefusedByTheConsoleWhichStillStopsAtOnce) {
    serve();
    const std::string bomb = asText(picture_images::encodeWhiteGif(24, 1, 65535, 65535));
    const UniqueDescriptor fd = connectTo(port);
    ASSERT_TRUE(fd.valid());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendText(fd.get(), uploadHead(bomb.size(), "/api/pictures/bomb") + bomb));
    const std::string answer = answerOn(fd.get());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_NE(answer.find("a GIF frame larger than its canvas"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(dir.file("pictures/bomb.bmp")));
    EXPECT_LT(peakGrowth("the GIF frame bomb"), 32 * kMiB);
    // A watcher that slept out its rest held the end for 30 s.
    EXPECT_LT(terminate(), 2s);
}

TEST_F(PictureMember, TerminationDuringAConversionDoesNotWaitForIt) {
    serve();
    // Legal but slow: one white 7000 x 7000 frame, decoded row by row (seconds).
    const std::string large = asText(picture_images::encodeWhiteGif(7000, 7000, 7000, 7000));
    const pid_t pid = console->pid();
    const std::size_t threads = statusField(pid, "Threads").value_or(0);
    const UniqueDescriptor fd = connectTo(port);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(sendText(fd.get(), uploadHead(large.size(), "/api/pictures/large") + large));
    // The conversion runs on a thread of its own.
    ASSERT_TRUE(test_support::waitUntil([&] { return statusField(pid, "Threads").value_or(0) > threads; }));
    const auto took = terminate();
    std::cout << "[ figures ] SIGTERM during a conversion: ended in " << took.count() << " ms\n";
    // The documented second, with room for a sanitizer build; waiting for the
    // conversion takes seconds more even in a release build.
    EXPECT_LT(took, 2s);
    EXPECT_NE(statusOf(answerOn(fd.get())), 200);
    EXPECT_FALSE(fs::exists(dir.file("pictures/large.bmp")));
}

TEST_F(PictureMember, ALosslessWebpTooLargeToDecodeBesideItsUploadIsRefusedFromItsHeaders) {
    // The library decodes a lossless WebP whole, 4 bytes a pixel: 52 MB here.
    picture_images::Image image(3600, 3600);
    image.fillRect(0, 0, 1800, 1800, picture_images::kBlack);
    const std::string webp = asText(picture_images::encodeQuickWebp(image));
    ASSERT_FALSE(webp.empty());
    serve();
    const UniqueDescriptor fd = connectTo(port);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(sendText(fd.get(), uploadHead(webp.size()) + webp));
    const std::string answer = answerOn(fd.get());
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_NE(answer.find("a lossless WebP this large (3600 x 3600) needs more than"), std::string::npos) << answer;
    EXPECT_LT(peakGrowth("a 3600 x 3600 lossless WebP"), 40 * kMiB);
}

TEST_F(PictureMember, ASparse64MiBLibraryPictureIsSkippedFromItsHeaders) {
    ASSERT_TRUE(writeSparseBitmap(dir.file("pictures/huge.bmp"), 16 * 1024 * 1024));
    serve();
    const auto [status, body] = get("/api/pictures");
    ASSERT_EQ(status, 200) << body;
    EXPECT_LT(body.size(), 64 * 1024U);
    EXPECT_NE(body.find("huge.bmp: declares 16777216 rows, more than 100000"), std::string::npos) << body;
    EXPECT_LT(peakGrowth("GET /api/pictures with a sparse 64 MiB library picture"), 16 * kMiB);

    // The command line lists it the same way, as quickly.
    std::string error;
    auto list = ChildProcess::spawn({std::string(test_support::kDisplayCtlPath), "picture", "list"}, dir.env(), {}, &error);
    ASSERT_TRUE(list) << error;
    const auto exit = list->waitForExit(60s);
    ASSERT_TRUE(exit);
    EXPECT_NE(list->stderrText().find("huge.bmp: declares 16777216 rows"), std::string::npos) << list->stderrText();
}

TEST_F(PictureMember, AStatusEntryNamingA64MiBBitmapCostsOnlyItsHeaders) {
    ASSERT_TRUE(writeSparseBitmap(dir.file("picture.bmp"), 16 * 1024 * 1024));
    serve();
    // A player entry as the real one writes it, naming that bitmap, renewed
    // while the console is asked.
    state::ProgramStatus forged = test_support::playerEntryOfThisProcess();
    forged.picture = dir.file("picture.bmp").string();
    auto renew = [&] {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        forged.startedAtMs = now;
        forged.renewedAtMs = now;
        return dir.writeFile(std::string(state::kPlayerStatusFileName), state::formatProgramStatus(forged));
    };
    forged.passPicture.path = forged.picture;
    forged.passPicture.rows = 16 * 1024 * 1024;
    // The strip answers from the watcher's view: asked until that view holds the entry.
    std::pair<int, std::string> answer;
    ASSERT_TRUE(test_support::waitUntil([&] {
        if (!renew()) return false;
        answer = get("/api/showing/picture");
        return answer.first != 404;
    })) << answer.second;
    const auto& [status, body] = answer;
    EXPECT_EQ(status, 409) << body;
    EXPECT_NE(body.find("declares 16777216 rows"), std::string::npos) << body;
    EXPECT_LT(peakGrowth("a status entry naming a sparse 64 MiB bitmap"), 16 * kMiB);
}

}  // namespace
