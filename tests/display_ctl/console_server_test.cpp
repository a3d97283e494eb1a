// The console's HTTP API, served in-process on a free loopback port and asked
// with an HTTP client: every endpoint, and every refusal with its status and
// the state directory left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_ctl/console/console_events.h"
#include "display_ctl/console/console_server.h"
#include "display_ctl/inspect/program_view.h"
#include "state/program_status.h"
#include "state/state_entries.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/player_entry.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace display_ctl::console {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "test-token-0123456789";
constexpr const char* kPatternBody = R"({"numbers": [4095, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 2048]})";

// A server on 127.0.0.1:<free port> in a fresh state directory.
class ConsoleApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        start(2);
    }

    void TearDown() override {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
    }

    void start(int maxStreams) {
        // Set member by member: g++ 12 at -O3 reports a false maybe-uninitialized
        // inside the address's std::string when the settings are one aggregate
        // initialiser.
        ConsoleSettings settings;
        settings.listen.host = "127.0.0.1";
        settings.listen.port = 0;
        settings.token = kToken;
        settings.stateDir = dir.path();
        settings.maxStreams = maxStreams;
        settings.watchPeriod = 50ms;
        settings.status = [] { return json{{"ports", json::array({"COM3 -> /dev/pts/9"})}}; };
        std::string error;
        server = ConsoleServer::bind(std::move(settings), error);
        ASSERT_TRUE(server) << error;
        serving = std::thread([this] { server->run(); });
        host = "127.0.0.1:" + std::to_string(server->port());
    }

    std::unique_ptr<httplib::Client> client() const {
        auto made = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        made->set_read_timeout(20s);
        return made;
    }

    httplib::Headers authorised(httplib::Headers more = {}) const {
        more.emplace("Authorization", std::string("Bearer ") + kToken);
        return more;
    }

    // GET /api/state once the watcher's view shows what `seen` looks for: the
    // view follows the directory within its period.
    json stateOnceSeen(const std::function<bool(const json&)>& seen) const {
        json state;
        test_support::waitUntil([&] {
            auto result = client()->Get("/api/state", authorised());
            state = result ? json::parse(result->body, nullptr, false) : json();
            return state.is_object() && seen(state);
        });
        return state;
    }

    // The files a request may change, to show that a refusal changed nothing.
    std::string snapshot() const {
        return dir.readFile("mode.txt").value_or("<no mode.txt>") + "|" +
               dir.readFile("user.txt").value_or("<no user.txt>");
    }

    test_support::TempStateDir dir;
    std::unique_ptr<ConsoleServer> server;
    std::thread serving;
    std::string host;
};

json bodyOf(const httplib::Result& result) { return json::parse(result->body, nullptr, false); }

// The pass picture the image player publishes for the file at `path`.
state::PassPicture passOf(const std::filesystem::path& path, std::int64_t rows) {
    struct stat facts {};
    ::stat(path.c_str(), &facts);
    return {path.string(), static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
            static_cast<std::uint64_t>(facts.st_size),
            static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec, rows};
}

// An event stream read on a thread of its own until stopped.
class EventReader {
public:
    EventReader(std::uint16_t port, const httplib::Headers& headers) : client_("127.0.0.1", port) {
        client_.set_read_timeout(30s);
        thread_ = std::thread([this, headers] {
            auto result = client_.Get("/api/events", headers, [this](const char* data, std::size_t size) {
                const std::lock_guard lock{mutex_};
                text_.append(data, size);
                return true;
            });
            const std::lock_guard lock{mutex_};
            if (result) status_ = result->status;
            done_ = true;
        });
    }
    ~EventReader() { stop(); }

    void stop() {
        client_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string text() const {
        const std::lock_guard lock{mutex_};
        return text_;
    }
    bool done() const {
        const std::lock_guard lock{mutex_};
        return done_;
    }
    int status() const {
        const std::lock_guard lock{mutex_};
        return status_;
    }
    std::size_t events() const {
        const std::string all = text();
        std::size_t count = 0;
        for (auto at = all.find("event: state\n"); at != std::string::npos; at = all.find("event: state\n", at + 1)) {
            ++count;
        }
        return count;
    }

private:
    httplib::Client client_;
    mutable std::mutex mutex_;
    std::string text_;
    int status_ = 0;
    bool done_ = false;
    std::thread thread_;
};

// The page holds no secret: it is served to whoever names this machine, and
// takes the token from the printed address or a field. No cookie is ever set,
// and a cookie never opens the API.
TEST_F(ConsoleApi, ThePageIsServedWithoutACookieAndTheTokenTravelsAsABearer) {
    auto http = client();
    for (const std::string& path : {std::string("/"), std::string("/?token=") + kToken}) {
        auto page = http->Get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_FALSE(page->has_header("Set-Cookie")) << path;
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page->body.find("Tessaline console"), std::string::npos);
        EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
        // Nothing is fetched from anywhere else.
        EXPECT_EQ(page->body.find("http://"), std::string::npos);
        EXPECT_EQ(page->body.find("https://"), std::string::npos);
        // The page keeps the token where only its origin reads it, and sends it as a header.
        EXPECT_NE(page->body.find("sessionStorage"), std::string::npos);
        EXPECT_NE(page->body.find("Bearer"), std::string::npos);
        EXPECT_EQ(page->body.find("document.cookie"), std::string::npos);
    }

    auto wrong = http->Get("/?token=nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));

    auto byCookie = http->Get("/api/state", {{"Cookie", std::string("tessaline_console=") + kToken}});
    ASSERT_TRUE(byCookie);
    EXPECT_EQ(byCookie->status, 401);
    auto byBearer = http->Get("/api/state", authorised());
    ASSERT_TRUE(byBearer);
    EXPECT_EQ(byBearer->status, 200);
    EXPECT_FALSE(byBearer->has_header("Set-Cookie"));
}

TEST_F(ConsoleApi, StateTellsTheModeThePendingPatternAndTheStatus) {
    ASSERT_TRUE(dir.writeFile("mode.txt", std::string("1\xff\n", 3)));
    auto http = client();
    auto result = http->Get("/api/state", authorised());
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    const json state = stateOnceSeen([](const json& s) { return s["mode"]["exists"] == true; });
    EXPECT_EQ(state["mode"]["text"], "1\\xff\\n");
    EXPECT_EQ(state["mode"]["player"], 1);
    EXPECT_EQ(state["mode"]["bridgeLive"], true);
    EXPECT_EQ(state["mode"]["selected"], "live");
    EXPECT_EQ(state["pattern"]["pending"], false);
    EXPECT_EQ(state["status"]["ports"][0], "COM3 -> /dev/pts/9");

    ASSERT_TRUE(dir.writeFile("user.txt", "1 2\n"));
    ASSERT_TRUE(dir.remove("mode.txt"));
    const json later = stateOnceSeen([](const json& s) { return s["mode"]["exists"] == false && s["pattern"]["pending"] == true; });
    EXPECT_GT(later["sequence"].get<std::uint64_t>(), state["sequence"].get<std::uint64_t>());
    EXPECT_EQ(later["mode"]["exists"], false);
    EXPECT_TRUE(later["mode"]["text"].is_null());
    EXPECT_EQ(later["mode"]["selected"], "hold");
    EXPECT_EQ(later["pattern"]["pending"], true);
}

// The console reads the mode file by the same reader as `status`: an entry
// that is no regular file reads as empty text, and says why.
TEST_F(ConsoleApi, AModeEntryThatIsNoFileReadsAsEmptyWithItsReason) {
    const std::filesystem::path path = dir.file("mode.txt");
    for (const bool fifo : {false, true}) {
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(path));
        }
        const json mode = stateOnceSeen([](const json& s) { return s["mode"]["exists"] == true; })["mode"];
        EXPECT_EQ(mode["exists"], true);
        EXPECT_EQ(mode["text"], "");
        EXPECT_EQ(mode["player"], -1);
        EXPECT_EQ(mode["bridgeLive"], false);
        EXPECT_EQ(mode["selected"], "hold");
        EXPECT_EQ(mode["reason"], path.string() + ": not a regular file (" + (fifo ? "a FIFO" : "a directory") + ")");
        std::filesystem::remove(path);
        stateOnceSeen([](const json& s) { return s["mode"]["exists"] == false; });
    }
}

TEST_F(ConsoleApi, ModeIsWrittenAsTheCommandLineWritesIt) {
    auto http = client();
    for (const int mode : {2, 0, 1, -7}) {
        auto result = http->Put("/api/mode", authorised({{"Origin", "http://" + host}}),
                                "{\"mode\": " + std::to_string(mode) + "}", "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(dir.readFile("mode.txt"), std::to_string(mode) + "\n");
        EXPECT_EQ(bodyOf(result)["mode"]["player"], mode);
    }
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1U);
}

TEST_F(ConsoleApi, AProgrammeIsCheckedPutInPlacePausedAndResumed) {
    auto http = client();
    const auto none = http->Get("/api/programme", authorised());
    ASSERT_TRUE(none);
    ASSERT_EQ(none->status, 200) << none->body;
    EXPECT_EQ(bodyOf(none)["present"], false);
    EXPECT_TRUE(bodyOf(none)["text"].is_null());

    // A programme with faults: each with its line, nothing written.
    const auto bad = http->Put("/api/programme", authorised(),
                               R"({"text": "show logo 3 passes\nhours someday 10:00-11:00\nshow x 0 s\n"})",
                               "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bodyOf(bad)["faults"].size(), 2U) << bad->body;
    EXPECT_EQ(bodyOf(bad)["faults"][0]["line"], 2);
    EXPECT_FALSE(dir.exists("programme.txt"));
    EXPECT_EQ(http->Put("/api/programme", authorised(), R"({"programme": 1})", "application/json")->status, 400);

    const std::string text = "hours mon-sun 00:00-24:00\nshow logo 3 passes\nshow hello 2 min\n";
    const auto good = http->Put("/api/programme", authorised(), json{{"text", text}}.dump(), "application/json");
    ASSERT_TRUE(good);
    ASSERT_EQ(good->status, 200) << good->body;
    EXPECT_EQ(dir.readFile("programme.txt"), text);
    const json programme = bodyOf(good);
    EXPECT_EQ(programme["text"], text);
    EXPECT_EQ(programme["running"], false);
    EXPECT_EQ(programme["open"], true);
    EXPECT_EQ(programme["steps"], (json::array({{{"picture", "logo"}, {"passes", 3}},
                                                {{"picture", "hello"}, {"seconds", 120}}})));

    const auto paused = http->Post("/api/programme/pause", authorised(), "{}", "application/json");
    ASSERT_EQ(paused->status, 200) << paused->body;
    EXPECT_EQ(bodyOf(paused)["paused"], true);
    EXPECT_TRUE(dir.exists("programme.paused"));
    EXPECT_EQ(http->Post("/api/programme/pause", authorised(), R"({"x": 1})", "application/json")->status, 400);
    const auto resumed = http->Post("/api/programme/resume", authorised(), "", "application/json");
    ASSERT_EQ(resumed->status, 200) << resumed->body;
    EXPECT_EQ(bodyOf(resumed)["paused"], false);
    EXPECT_FALSE(dir.exists("programme.paused"));
}

TEST_F(ConsoleApi, PatternIsPlacedOnceAndAPendingOneIsNeverReplaced) {
    auto http = client();
    auto first = http->Post("/api/pattern", authorised(), kPatternBody, "application/json");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(bodyOf(first)["pattern"]["pending"], true);
    EXPECT_EQ(dir.readFile("user.txt"), "4095 1\n2 3\n4 5\n6 7\n8 9\n10 11\n12 13\n14 2048\n");

    auto second = http->Post("/api/pattern", authorised(), R"({"numbers": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
                             "application/json");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
    EXPECT_NE(bodyOf(second)["error"].get<std::string>().find("pending"), std::string::npos);
    EXPECT_EQ(dir.readFile("user.txt"), "4095 1\n2 3\n4 5\n6 7\n8 9\n10 11\n12 13\n14 2048\n");

    // Once the player has taken it, the next one goes in.
    ASSERT_TRUE(dir.remove("user.txt"));
    auto third = http->Post("/api/pattern", authorised(), R"({"numbers": [-1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7]})",
                            "application/json");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200);
    EXPECT_EQ(dir.readFile("user.txt"), "-1 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 0\n0 7\n");
}

TEST_F(ConsoleApi, APatternThePlayerMayNotReadIsRefusedAtOnceAndLeftInPlace) {
    ASSERT_TRUE(dir.writeFile("user.txt", "1 1\n"));
    ASSERT_EQ(::chmod(dir.file("user.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chown(dir.file("user.txt").c_str(), 65534, 65534), 0);
    auto http = client();
    auto result = http->Post("/api/pattern", authorised(), kPatternBody, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 409);
    EXPECT_NE(bodyOf(result)["error"].get<std::string>().find("(owner nobody, group "), std::string::npos);
    EXPECT_EQ(dir.readFile("user.txt"), "1 1\n");
    const json state = bodyOf(http->Get("/api/state", authorised()));
    EXPECT_FALSE(state["pattern"]["blocked"].is_null());
}

TEST_F(ConsoleApi, APatternEntryThatIsNoFileIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(dir.file("user.txt").c_str(), 0600), 0);
    auto http = client();
    auto result = http->Post("/api/pattern", authorised(), kPatternBody, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 409);
    EXPECT_FALSE(bodyOf(result)["error"].get<std::string>().empty());
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("user.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    const json state = bodyOf(http->Get("/api/state", authorised()));
    EXPECT_FALSE(state["pattern"]["blocked"].is_null());
}

struct Refused {
    const char* what;
    int status;
    std::function<httplib::Result(httplib::Client&)> request;
};

TEST_F(ConsoleApi, EveryRefusalHasItsStatusAOneLineReasonAndChangesNothing) {
    ASSERT_TRUE(dir.writeFile("mode.txt", "2\n"));
    const std::string good = R"({"mode": 0})";
    const std::string jsonType = "application/json";
    const std::string bearer = std::string("Bearer ") + kToken;
    const std::string foreignHost = "evil.example:" + std::to_string(server->port());
    const std::vector<Refused> cases = {
        {"no token", 401, [&](httplib::Client& c) { return c.Put("/api/mode", good, jsonType); }},
        {"wrong token", 401,
         [&](httplib::Client& c) { return c.Put("/api/mode", {{"Authorization", "Bearer wrong"}}, good, jsonType); }},
        {"the token in a cookie", 401,
         [&](httplib::Client& c) {
             return c.Put("/api/mode", {{"Cookie", std::string("tessaline_console=") + kToken}}, good, jsonType);
         }},
        {"no token for the state", 401, [&](httplib::Client& c) { return c.Get("/api/state"); }},
        {"no token for events", 401, [&](httplib::Client& c) { return c.Get("/api/events"); }},
        {"foreign Host", 403,
         [&](httplib::Client& c) {
             return c.Put("/api/mode", {{"Authorization", bearer}, {"Host", foreignHost}}, good, jsonType);
         }},
        {"foreign Host for the page", 403,
         [&](httplib::Client& c) { return c.Get((std::string("/?token=") + kToken).c_str(), {{"Host", foreignHost}}); }},
        {"foreign Origin", 403,
         [&](httplib::Client& c) {
             return c.Put("/api/mode", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, good, jsonType);
         }},
        {"foreign Origin for a pattern", 403,
         [&](httplib::Client& c) {
             return c.Post("/api/pattern", {{"Authorization", bearer}, {"Origin", "http://" + host + "0"}},
                           kPatternBody, jsonType);
         }},
        {"wrong content type", 415,
         [&](httplib::Client& c) { return c.Put("/api/mode", {{"Authorization", bearer}}, good, "text/plain"); }},
        {"form content type", 415,
         [&](httplib::Client& c) {
             return c.Post("/api/pattern", {{"Authorization", bearer}}, "numbers=1",
                           "application/x-www-form-urlencoded");
         }},
        {"body over 4 KiB", 413,
         [&](httplib::Client& c) {
             return c.Post("/api/pattern", {{"Authorization", bearer}},
                           R"({"numbers": [)" + std::string(5000, ' ') + "1]}", jsonType);
         }},
        {"a NUL and a tail", 400,
         [&](httplib::Client& c) {
             return c.Put("/api/mode", {{"Authorization", bearer}}, std::string("{\"mode\": 2}\0garbage", 20), jsonType);
         }},
        {"a repeated key", 400,
         [&](httplib::Client& c) {
             return c.Put("/api/mode", {{"Authorization", bearer}}, R"({"mode": 2, "mode": 0})", jsonType);
         }},
        {"malformed JSON", 400,
         [&](httplib::Client& c) { return c.Put("/api/mode", {{"Authorization", bearer}}, "{\"mode\": ", jsonType); }},
        {"mode not an integer", 400,
         [&](httplib::Client& c) { return c.Put("/api/mode", {{"Authorization", bearer}}, R"({"mode": "0"})", jsonType); }},
        {"mode out of range", 400,
         [&](httplib::Client& c) {
             return c.Put("/api/mode", {{"Authorization", bearer}}, R"({"mode": 4294967296})", jsonType);
         }},
        {"wrong count", 400,
         [&](httplib::Client& c) {
             return c.Post("/api/pattern", {{"Authorization", bearer}}, R"({"numbers": [1, 2, 3]})", jsonType);
         }},
        {"pattern number out of range", 400,
         [&](httplib::Client& c) {
             return c.Post("/api/pattern", {{"Authorization", bearer}},
                           R"({"numbers": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2147483648]})", jsonType);
         }},
        {"unknown endpoint", 404, [&](httplib::Client& c) { return c.Get("/api/nothing", {{"Authorization", bearer}}); }},
    };
    for (const Refused& refused : cases) {
        SCOPED_TRACE(refused.what);
        const std::string before = snapshot();
        auto http = client();
        const httplib::Result result = refused.request(*http);
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, refused.status) << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        const nlohmann::json body = bodyOf(result);
        ASSERT_TRUE(body.is_object()) << result->body;
        EXPECT_TRUE(body["error"].is_string());
        EXPECT_EQ(result->body.find('\n'), result->body.size() - 1);  // one line
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(ConsoleApi, LoopbackNamesAndOurOriginAreAccepted) {
    const std::string port = std::to_string(server->port());
    for (const std::string& name : {"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port}) {
        auto http = client();
        auto result = http->Put("/api/mode", authorised({{"Host", name}, {"Origin", "http://" + name}}),
                                R"({"mode": 0})", "application/json; charset=utf-8");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << name << ": " << result->body;
    }
}

TEST_F(ConsoleApi, EventsFollowChangesMadeElsewhere) {
    EventReader events(server->port(), authorised());
    ASSERT_TRUE(test_support::waitUntil([&] { return events.events() >= 1; })) << events.text();
    EXPECT_NE(events.text().find("\"selected\":\"hold\""), std::string::npos);

    // The command line (or anyone) writes the mode file.
    ASSERT_TRUE(dir.writeFile("mode.txt", "1\n"));
    ASSERT_TRUE(test_support::waitUntil([&] { return events.events() >= 2; })) << events.text();
    EXPECT_NE(events.text().find("\"selected\":\"live\""), std::string::npos);

    // A pattern sent, then taken by the player.
    auto http = client();
    ASSERT_EQ(http->Post("/api/pattern", authorised(), kPatternBody, "application/json")->status, 200);
    ASSERT_TRUE(test_support::waitUntil([&] { return events.events() >= 3; })) << events.text();
    ASSERT_TRUE(dir.remove("user.txt"));
    ASSERT_TRUE(test_support::waitUntil([&] { return events.events() >= 4; })) << events.text();
    const std::string text = events.text();
    EXPECT_NE(text.rfind("\"pending\":false"), std::string::npos);
    EXPECT_GT(text.rfind("\"pending\":false"), text.find("\"pending\":true"));
}

// The last "programs" event of a stream, parsed (null before one).
json lastProgramsEvent(const std::string& text) {
    const std::string marker = "event: programs\ndata: ";
    const auto at = text.rfind(marker);
    if (at == std::string::npos) return nullptr;
    const auto begin = at + marker.size();
    const auto end = text.find('\n', begin);
    if (end == std::string::npos) return nullptr;
    return json::parse(text.substr(begin, end - begin), nullptr, false);
}

// The programs' status entries, followed: an entry replaced in the runtime
// directory reaches the event stream as a "programs" event, the picture it
// names is served to the strip, and an ended program turns not running.
TEST_F(ConsoleApi, ProgramsFollowTheirStatusEntriesAndThePictureIsServed) {
    // The runtime directory is the state directory here (no /run/tessaline).
    const test_support::ScopedEnv runtimeDir("TESSALINE_RUNTIME_DIR", dir.path());
    server->stop();
    serving.join();
    start(2);

    EventReader events(server->port(), authorised());
    ASSERT_TRUE(test_support::waitUntil([&] { return lastProgramsEvent(events.text()).is_object(); })) << events.text();
    EXPECT_EQ(lastProgramsEvent(events.text())["bitmap_player"]["running"], false);
    auto http = client();
    EXPECT_EQ(http->Get("/api/showing/picture", authorised())->status, 404);

    // A player that plays a 3-row picture, at row 1 of pass 2.
    bmptest::BmpSpec shape;
    shape.picture = {"#.......................", ".#......................", "########################"};
    shape.height = 3;
    bmptest::writeBmpFile(dir.file("picture.bmp"), shape);
    state::ProgramStatus entry = test_support::playerEntryOfThisProcess();
    entry.picture = dir.file("picture.bmp").string();
    entry.pass = 2;
    entry.row = 1;
    entry.rowsSent = 4;
    entry.passPicture = passOf(dir.file("picture.bmp"), 3);
    ASSERT_TRUE(dir.writeFile(state::kPlayerStatusFileName, state::formatProgramStatus(entry)));
    json player;
    ASSERT_TRUE(test_support::waitUntil([&] {
        player = lastProgramsEvent(events.text())["bitmap_player"];
        return player.value("running", false) && player.value("row", -1) == 1;
    })) << events.text();
    EXPECT_EQ(player["pass"], 2);
    EXPECT_EQ(player["picture"], entry.picture);

    const auto picture = http->Get("/api/showing/picture", authorised());
    ASSERT_EQ(picture->status, 200) << picture->body;
    const json shown = bodyOf(picture);
    EXPECT_EQ(shown["rows"], 3);
    EXPECT_EQ(shown["bits"], "gAAAQAAA////");  // rows 0x800000, 0x400000, 0xFFFFFF
    EXPECT_EQ(shown["version"], player["pictureVersion"]);

    // Ended: not running, and no picture for the strip.
    entry.state = state::ProgramState::ended;
    ASSERT_TRUE(dir.writeFile(state::kPlayerStatusFileName, state::formatProgramStatus(entry)));
    ASSERT_TRUE(test_support::waitUntil([&] {
        player = lastProgramsEvent(events.text())["bitmap_player"];
        return player.value("why", "") == "ended";
    })) << events.text();
    EXPECT_EQ(player["running"], false);
    EXPECT_EQ(http->Get("/api/showing/picture", authorised())->status, 404);
}

// A member of the operators' group forges the player's status entry to name
// any bitmap the service user may read: the strip shows picture.bmp or a
// library picture of the state directory, and nothing else, whatever exists.
TEST_F(ConsoleApi, TheStripShowsOnlyPictureBmpOrALibraryPicture) {
    const test_support::ScopedEnv runtimeDir("TESSALINE_RUNTIME_DIR", dir.path());
    test_support::TempStateDir elsewhere;
    bmptest::BmpSpec shape;
    shape.picture = {"#......................."};
    shape.height = 1;
    for (const fs::path& path : {dir.file("picture.bmp"), dir.file("secret.bmp"), elsewhere.file("secret.bmp")}) {
        bmptest::writeBmpFile(path, shape);
    }
    fs::create_directories(dir.file("pictures"));
    bmptest::writeBmpFile(dir.file("pictures/logo.bmp"), shape);
    bmptest::writeBmpFile(dir.file("pictures/-x.bmp"), shape);

    struct Case {
        std::string picture;
        int status;
    };
    const Case cases[] = {
        {dir.file("picture.bmp").string(), 200},
        {dir.file("pictures/logo.bmp").string(), 200},
        {(dir.path() / "pictures" / ".." / "picture.bmp").string(), 200},
        {elsewhere.file("secret.bmp").string(), 409},
        {dir.file("secret.bmp").string(), 409},
        {(dir.path() / "pictures" / ".." / ".." / elsewhere.path().filename() / "secret.bmp").string(), 409},
        {dir.file("pictures/-x.bmp").string(), 409},
        {elsewhere.file("missing.bmp").string(), 409},
        {"picture.bmp", 409},
    };
    auto http = client();
    for (const Case& c : cases) {
        state::ProgramStatus entry = test_support::playerEntryOfThisProcess();
        entry.renewedAtMs += 10000;  // fresh however slow this machine is
        entry.picture = c.picture;
        entry.passPicture = passOf(c.picture, 1);
        ASSERT_TRUE(dir.writeFile(state::kPlayerStatusFileName, state::formatProgramStatus(entry)));
        // The strip answers from the watcher's view: wait until it holds this entry.
        ASSERT_TRUE(test_support::waitUntil([&] {
            const auto state = http->Get("/api/state", authorised());
            if (!state || state->status != 200) return false;
            const json body = bodyOf(state);
            return body.value(json::json_pointer("/programs/bitmap_player/passPicture/path"), std::string()) ==
                   c.picture;
        })) << c.picture;
        const auto shown = http->Get("/api/showing/picture", authorised());
        ASSERT_TRUE(shown) << c.picture;
        EXPECT_EQ(shown->status, c.status) << c.picture << ": " << shown->body;
        if (c.status == 409) {
            // Neither the file nor whether it exists is told.
            EXPECT_EQ(bodyOf(shown)["error"],
                      "the image player plays a file that is neither picture.bmp nor a library picture: not shown")
                << c.picture;
        }
    }
}

TEST_F(ConsoleApi, EventStreamsAreCappedAndNeverStarveOtherRequests) {
    // The fixture allows two streams.
    EventReader first(server->port(), authorised());
    EventReader second(server->port(), authorised());
    ASSERT_TRUE(test_support::waitUntil([&] { return first.events() >= 1 && second.events() >= 1; }));

    auto http = client();
    const std::string before = snapshot();
    auto third = http->Get("/api/events", authorised());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 503);
    EXPECT_TRUE(bodyOf(third)["error"].is_string());
    EXPECT_EQ(snapshot(), before);

    // Other requests are still served while the streams are open.
    for (int i = 0; i < 10; ++i) {
        auto state = client()->Get("/api/state", authorised());
        ASSERT_TRUE(state);
        EXPECT_EQ(state->status, 200);
    }

    // A stream whose reader has gone gives its place back, once the server
    // has noticed (at its next write).
    first.stop();
    std::unique_ptr<EventReader> again;
    const bool reopened = test_support::waitUntil([&] {
        again = std::make_unique<EventReader>(server->port(), authorised());
        test_support::waitUntil([&] { return again->events() >= 1 || again->done(); });
        if (again->events() >= 1) return true;
        std::this_thread::sleep_for(100ms);  // the pace of new attempts, not a wait for the event
        return false;
    });
    EXPECT_TRUE(reopened) << again->status();
}

// A Play mid-pass: the strip keeps the pass's picture (served from the
// library, the same file) and names the new one as next until the entry says
// the device has the new picture's first row.
TEST_F(ConsoleApi, TheStripServesThePassesPictureAndNamesTheNextUntilItsFirstRow) {
    bmptest::BmpSpec first;
    first.picture = {"#......................."};
    first.height = 1;
    bmptest::BmpSpec second;
    second.picture = {"........................", "#######################."};
    second.height = 2;
    std::filesystem::create_directory(dir.file("pictures"));
    bmptest::writeBmpFile(dir.file("pictures/first.bmp"), first);
    bmptest::writeBmpFile(dir.file("pictures/second.bmp"), second);
    auto http = client();
    const httplib::Headers writing = authorised({{"Origin", "http://" + host}});
    ASSERT_EQ(http->Post("/api/pictures/first/play", writing, "{}", "application/json")->status, 200);

    state::ProgramStatus entry = test_support::playerEntryOfThisProcess();
    entry.picture = dir.file("picture.bmp").string();
    entry.pass = 1;
    entry.row = 0;
    entry.passPicture = passOf(dir.file("picture.bmp"), 1);
    ASSERT_TRUE(dir.writeFile(state::kPlayerStatusFileName, state::formatProgramStatus(entry)));
    json player = stateOnceSeen([](const json& s) {
        return s["programs"]["bitmap_player"].value("running", false);
    })["programs"]["bitmap_player"];
    EXPECT_EQ(player["passPicture"]["name"], "first");
    EXPECT_TRUE(player["next"].is_null());

    ASSERT_EQ(http->Post("/api/pictures/second/play", writing, "{}", "application/json")->status, 200);
    player = stateOnceSeen([](const json& s) {
        return s["programs"]["bitmap_player"]["next"].is_object();
    })["programs"]["bitmap_player"];
    EXPECT_EQ(player["next"]["name"], "second");
    EXPECT_EQ(player["passPicture"]["name"], "first");
    json shown = bodyOf(http->Get("/api/showing/picture", authorised()));
    EXPECT_EQ(shown["name"], "first");
    EXPECT_EQ(shown["rows"], 1);
    EXPECT_EQ(shown["bits"], "gAAA");

    // The device has the new picture's first row.
    entry.pass = 2;
    entry.renewedAtMs = nowMs();
    entry.passPicture = passOf(dir.file("picture.bmp"), 2);
    ASSERT_TRUE(dir.writeFile(state::kPlayerStatusFileName, state::formatProgramStatus(entry)));
    player = stateOnceSeen([](const json& s) {
        return s["programs"]["bitmap_player"]["next"].is_null() && s["programs"]["bitmap_player"]["pass"] == 2;
    })["programs"]["bitmap_player"];
    EXPECT_EQ(player["passPicture"]["name"], "second");
    shown = bodyOf(http->Get("/api/showing/picture", authorised()));
    EXPECT_EQ(shown["name"], "second");
    EXPECT_EQ(shown["rows"], 2);
}

// A member's churn in the state directory: the view is refreshed at most once
// a period, only the entries named are looked at, and a change of the mode
// still shows within a second.
TEST(StateWatcherChurn, WakesAreCoalescedAndOnlyChangedEntriesAreLookedAt) {
    test_support::TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Entries that stay put: a rescan of the whole directory would look at them all.
    constexpr int kStill = 2000;
    for (int i = 0; i < kStill; ++i) ASSERT_TRUE(std::ofstream(dir.file("still" + std::to_string(i))).good());
    std::atomic<int> gathered{0};
    StateWatcher watcher(dir.path(), 250ms, [&gathered] {
        ++gathered;
        return json::object();
    }, 60s);
    const StateWatcher::Counts before = watcher.counts();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kNames = 2000;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "churn" + std::to_string(i % 50);
        ASSERT_TRUE(dir.writeFile(name, "x"));
        ASSERT_TRUE(dir.remove(name));
    }
    ASSERT_TRUE(dir.writeFile("mode.txt", "2\n"));
    const bool seen = test_support::waitUntil(
        [&] { return watcher.current().data.find("\"player\":2") != std::string::npos; }, 1500ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(seen) << watcher.current().data;
    const StateWatcher::Counts after = watcher.counts();
    const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 250;
    EXPECT_LE(after.refreshes - before.refreshes, static_cast<std::uint64_t>(periods + 2));
    // Only the names churned (with the writer's temporary names) are looked
    // at, a refresh at a time (one may be under way as the counts are read);
    // never the whole directory.
    EXPECT_LE(after.portLooks - before.portLooks, 100U * (after.refreshes - before.refreshes + 1));
    EXPECT_LT(after.portLooks - before.portLooks, static_cast<std::uint64_t>(kStill));
    // Plain files are no ports: the status view is not gathered for them.
    EXPECT_EQ(after.statusGathers, before.statusGathers);
}

TEST_F(ConsoleApi, LibraryChangesFromAnywhereReachTheEventStream) {
    // A console started with a library in place.
    server->stop();
    serving.join();
    std::filesystem::create_directory(dir.file("pictures"));
    start(2);
    EventReader events(server->port(), authorised());
    ASSERT_TRUE(test_support::waitUntil([&] { return events.events() >= 1; }));
    bmptest::BmpSpec shape;
    shape.picture = {"#......................."};
    shape.height = 1;
    const auto madeAt = std::chrono::steady_clock::now();
    bmptest::writeBmpFile(dir.file("pictures/added.bmp"), shape);
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return events.text().find("event: library\n") != std::string::npos; }, 1000ms))
        << events.text();
    EXPECT_LT(std::chrono::steady_clock::now() - madeAt, 1s);
}

TEST_F(ConsoleApi, StoppingEndsOpenStreams) {
    EventReader events(server->port(), authorised());
    ASSERT_TRUE(test_support::waitUntil([&] { return events.events() >= 1; }));
    server->stop();
    serving.join();
    EXPECT_TRUE(test_support::waitUntil([&] { return events.done(); }));
}

}  // namespace
}  // namespace display_ctl::console
