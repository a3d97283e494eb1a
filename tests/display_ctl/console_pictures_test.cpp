// The console's picture routes, served in-process on a free loopback port:
// previews that write nothing, saving, the library with its pixels, play,
// remove, and every refusal (400, 404, 409, 413, 415, 503) leaving the
// library and picture.bmp as they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "display_ctl/console/console_server.h"
#include "tests/display_ctl/pictures/image_encoders.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace display_ctl::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace images = picture_images;

constexpr const char* kToken = "test-token-0123456789";

// A 24 x 4 image: the left half of the top two rows black, the rest white.
std::string halfBlackPng() {
    images::Image image(24, 4);
    image.fillRect(0, 0, 12, 2, images::kBlack);
    const images::Bytes bytes = images::encodePng(image);
    return {bytes.begin(), bytes.end()};
}

// The rows of a picture answer, '#' lit and '.' dark, from its base64 bits.
std::vector<std::string> rowsOf(const json& picture) {
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t group = 0;
    int count = 0;
    for (const char c : picture.at("bits").get<std::string>()) {
        if (c == '=') break;
        group = group << 6 | static_cast<std::uint32_t>(digits.find(c));
        if (++count == 4) {
            bytes += {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
            group = 0;
            count = 0;
        }
    }
    if (count == 3) bytes += {static_cast<char>(group >> 10), static_cast<char>(group >> 2)};
    if (count == 2) bytes += static_cast<char>(group >> 4);
    std::vector<std::string> rows;
    for (int r = 0; r < picture.at("rows").get<int>(); ++r) {
        std::string row;
        for (int c = 0; c < 24; ++c) {
            const auto byte = static_cast<unsigned char>(bytes.at(static_cast<std::size_t>(r * 3 + c / 8)));
            row += (byte >> (7 - c % 8) & 1U) != 0 ? '#' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}

const std::vector<std::string> kHalfBlackRows{
    "############............", "############............", "........................", "........................"};

class ConsolePictures : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    void TearDown() override {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
    }

    void start(std::function<void(std::stop_token)> beforeConverting = nullptr) {
        ConsoleSettings settings;
        settings.listen.host = "127.0.0.1";
        settings.listen.port = 0;
        settings.token = kToken;
        settings.stateDir = dir.path();
        settings.watchPeriod = 50ms;
        settings.status = [] { return json::object(); };
        settings.beforeConverting = std::move(beforeConverting);
        std::string error;
        server = ConsoleServer::bind(std::move(settings), error);
        ASSERT_TRUE(server) << error;
        serving = std::thread([this] { server->run(); });
    }

    std::unique_ptr<httplib::Client> client() const {
        auto made = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        made->set_read_timeout(30s);
        return made;
    }
    static httplib::Headers auth() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

    httplib::Result upload(const std::string& path, const std::string& body, const std::string& type = "image/png") {
        return client()->Post(path, auth(), body, type);
    }
    httplib::Result postJson(const std::string& path, const std::string& body) {
        return client()->Post(path, auth(), body, "application/json");
    }
    json library() {
        auto result = client()->Get("/api/pictures", auth());
        EXPECT_TRUE(result && result->status == 200);
        return result ? json::parse(result->body) : json();
    }
    std::string libraryFiles() const {
        std::string names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("pictures"), error)) {
            names += entry.path().filename().string() + " ";
        }
        return names + "|" + dir.readFile("picture.bmp").value_or("<no picture.bmp>");
    }

    test_support::TempStateDir dir;
    std::unique_ptr<ConsoleServer> server;
    std::thread serving;
};

TEST_F(ConsolePictures, PreviewConvertsWithTheOptionsAndWritesNothing) {
    start();
    const std::string png = halfBlackPng();
    auto plain = upload("/api/pictures/preview", png);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200) << plain->body;
    EXPECT_EQ(rowsOf(json::parse(plain->body)), kHalfBlackRows);

    auto inverted = upload("/api/pictures/preview?invert=1&threshold=128", png, "application/octet-stream");
    ASSERT_TRUE(inverted);
    ASSERT_EQ(inverted->status, 200) << inverted->body;
    const auto rows = rowsOf(json::parse(inverted->body));
    EXPECT_EQ(rows.at(0), "............############");
    EXPECT_EQ(rows.at(3), "########################");
    EXPECT_FALSE(dir.exists("pictures"));
    EXPECT_FALSE(dir.exists("picture.bmp"));
}

TEST_F(ConsolePictures, SavedUploadIsListedPlayedAndRemovedWhilePictureBmpStays) {
    start();
    auto saved = upload("/api/pictures/half", halfBlackPng());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(json::parse(saved->body).at("name"), "half");
    ASSERT_TRUE(dir.exists("pictures/half.bmp"));

    json listed = library();
    ASSERT_EQ(listed.at("pictures").size(), 1U) << listed;
    EXPECT_EQ(listed["pictures"][0]["name"], "half");
    EXPECT_EQ(listed["pictures"][0]["rows"], 4);
    EXPECT_EQ(listed["pictures"][0]["playing"], false);
    EXPECT_EQ(rowsOf(listed["pictures"][0]), kHalfBlackRows);  // as the player reads the bitmap

    auto played = postJson("/api/pictures/half/play", "{}");
    ASSERT_TRUE(played);
    ASSERT_EQ(played->status, 200) << played->body;
    EXPECT_EQ(dir.readFile("picture.bmp"), dir.readFile("pictures/half.bmp"));
    EXPECT_EQ(library()["pictures"][0]["playing"], true);

    const auto playing = dir.readFile("picture.bmp");
    auto removed = client()->Delete("/api/pictures/half", auth(), "", "application/json");
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->status, 200) << removed->body;
    EXPECT_FALSE(dir.exists("pictures/half.bmp"));
    EXPECT_EQ(dir.readFile("picture.bmp"), playing);
    EXPECT_TRUE(library()["pictures"].empty());
}

TEST_F(ConsolePictures, TextPreviewWritesNothingAndTextSaveIsListed) {
    start();
    auto preview = postJson("/api/pictures/text", R"({"text": "Hi", "preview": true})");
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->status, 200) << preview->body;
    EXPECT_GT(json::parse(preview->body).at("rows").get<int>(), 0);
    EXPECT_FALSE(dir.exists("pictures"));

    auto saved = postJson("/api/pictures/text", R"({"name": "hi", "text": "Hi", "size": 12})");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(library()["pictures"][0]["name"], "hi");
}

TEST_F(ConsolePictures, RefusalsChangeNothing) {
    start();
    ASSERT_EQ(upload("/api/pictures/kept", halfBlackPng())->status, 200);
    ASSERT_EQ(postJson("/api/pictures/kept/play", "")->status, 200);
    const std::string before = libraryFiles();
    const std::string png = halfBlackPng();
    struct Case {
        std::string what;
        std::function<httplib::Result()> ask;
        int status;
    };
    const std::vector<Case> cases{
        {"an existing name without force", [&] { return upload("/api/pictures/kept", png); }, 409},
        {"a text picture of an existing name", [&] { return postJson("/api/pictures/text", R"({"name": "kept", "text": "x"})"); }, 409},
        {"no image", [&] { return upload("/api/pictures/new", "not an image at all"); }, 400},
        {"an empty body", [&] { return upload("/api/pictures/new", ""); }, 400},
        {"no picture name", [&] { return upload("/api/pictures/.hidden", png); }, 400},
        {"a threshold out of range", [&] { return upload("/api/pictures/preview?threshold=256", png); }, 400},
        {"an unknown parameter", [&] { return upload("/api/pictures/preview?size=3", png); }, 400},
        {"text of a size out of range", [&] { return postJson("/api/pictures/text", R"({"name": "t", "text": "x", "size": 2})"); }, 400},
        {"text without a name", [&] { return postJson("/api/pictures/text", R"({"text": "x"})"); }, 400},
        {"play with a body", [&] { return postJson("/api/pictures/kept/play", R"({"now": true})"); }, 400},
        {"play of no picture", [&] { return postJson("/api/pictures/gone/play", "{}"); }, 404},
        {"remove of no picture", [&] { return client()->Delete("/api/pictures/gone", auth(), "", "application/json"); }, 404},
        {"an upload of text", [&] { return upload("/api/pictures/new", png, "text/plain"); }, 415},
        {"play without JSON", [&] { return client()->Post("/api/pictures/kept/play", auth(), "", "text/plain"); }, 415},
        {"remove without JSON", [&] { return client()->Delete("/api/pictures/kept", auth()); }, 415},
        {"an upload from another origin",
         [&] {
             auto headers = auth();
             headers.emplace("Origin", "http://example.com");
             return client()->Post("/api/pictures/new", headers, png, "image/png");
         },
         403},
        {"no token", [&] { return client()->Post("/api/pictures/new", png, "image/png"); }, 401},
    };
    for (const Case& c : cases) {
        auto result = c.ask();
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what << ": " << result->body;
        EXPECT_TRUE(json::parse(result->body, nullptr, false).contains("error")) << c.what << ": " << result->body;
        EXPECT_EQ(libraryFiles(), before) << c.what;
    }
}

TEST_F(ConsolePictures, UploadOverThirtyTwoMebibytesIsRefusedBeforeItsBody) {
    start();
    // Only the headers go out: the answer must come before a byte of the body.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string head = "POST /api/pictures/big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                             "\r\nAuthorization: Bearer " + kToken +
                             "\r\nContent-Type: image/png\r\nContent-Length: 33554433\r\n\r\n";
    ASSERT_EQ(::send(socket, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string answer;
    char buffer[4096];
    timeval limit{30, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (answer.find("}") == std::string::npos) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(socket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_FALSE(dir.exists("pictures"));
}

TEST_F(ConsolePictures, SecondConversionWhileOneRunsIsToldToRetry) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    start([&entered, released](std::stop_token) {
        ++entered;
        released.wait();
    });
    const std::string png = halfBlackPng();
    std::future<httplib::Result> first = std::async(std::launch::async, [&] { return upload("/api/pictures/preview", png); });
    ASSERT_TRUE(test_support::waitUntil([&] { return entered.load() == 1; }));

    auto second = upload("/api/pictures/second", png);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 503) << second->body;
    EXPECT_EQ(second->get_header_value("Retry-After"), "1");
    // Other requests are served meanwhile.
    EXPECT_EQ(client()->Get("/api/pictures", auth())->status, 200);

    release.set_value();
    auto answered = first.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200) << answered->body;
    auto after = upload("/api/pictures/second", png);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;
}

}  // namespace
}  // namespace display_ctl::console
