// The console against a stranger on this machine: a local user without the
// token who sends bodies without end, floods of header lines, or holds
// connections open a byte at a time. The real program's memory is read from
// /proc; the operator's requests must still be answered, and a termination
// must still end it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_ctl/console/console_server.h"
#include "display_ctl/console/listen_socket_posix.h"
#include "platform/unique_descriptor_posix.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::UniqueDescriptor;
using test_support::ChildProcess;
using test_support::TempStateDir;

constexpr std::size_t kMiB = 1024 * 1024;

// A plain TCP connection to 127.0.0.1:port, its writes never raising SIGPIPE.
UniqueDescriptor connectTo(int port) {
    return test_support::connectToLoopback(port, {.send = std::chrono::seconds(5)});
}

// A TCP socket bound to [::1]:port, as a stranger would hold it; invalid
// (with errno) when the bind fails.
UniqueDescriptor bindIpv6Loopback(int port) {
    UniqueDescriptor fd{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

UniqueDescriptor connectToIpv6Loopback(int port) {
    UniqueDescriptor fd{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

bool sendText(int fd, std::string_view text);

// Sends a whole request on `fd` and reads the answer until the server closes
// (the request asks it to), at most 20 s.
std::string exchange(const UniqueDescriptor& fd, std::string_view request) {
    if (!fd.valid()) return {};
    const timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!sendText(fd.get(), request)) return {};
    std::string answer;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

// The status code of an HTTP answer's first line, or 0.
int statusOf(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

bool sendText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Sends `total` bytes of `piece`s after `head`; how many went before the
// server closed or stopped reading.
std::size_t pour(int port, const std::string& head, const std::string& piece, std::size_t total) {
    const UniqueDescriptor fd = connectTo(port);
    if (!fd.valid() || !sendText(fd.get(), head)) return 0;
    std::size_t sent = 0;
    while (sent < total && sendText(fd.get(), piece)) sent += piece.size();
    return sent;
}

// kB of the process's resident set: now ("VmRSS") or at its peak ("VmHWM").
std::optional<std::size_t> memoryOf(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) * 1024;
    }
    return std::nullopt;
}

struct Serving {
    std::unique_ptr<ChildProcess> process;
    int port = 0;
    std::string token;
};

class Stranger : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(dir.writeFile("console.token", std::string(64, 'k') + "\n"));
        ASSERT_EQ(::chmod(dir.file("console.token").c_str(), 0640), 0);
        std::string error;
        serving.process = ChildProcess::spawn(
            {std::string(test_support::kDisplayCtlPath), "serve", "--listen", "127.0.0.1:0"}, dir.env(), {}, &error);
        ASSERT_TRUE(serving.process) << error;
        ASSERT_TRUE(serving.process->waitForStdout("\n")) << serving.process->stderrText();
        const std::string line = serving.process->stdoutLines().at(0);
        const std::string prefix = "http://127.0.0.1:";
        serving.port = std::stoi(line.substr(prefix.size()));
        serving.token = line.substr(line.find("token=") + 6);
    }

    // The operator's request: /api/state with the token; its status and how long it took.
    std::pair<int, std::chrono::milliseconds> operatorAsks() const {
        httplib::Client http("127.0.0.1", serving.port);
        http.set_read_timeout(30s);
        const auto began = std::chrono::steady_clock::now();
        auto result = http.Get("/api/state", {{"Authorization", "Bearer " + serving.token}});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        return {result ? result->status : 0, took};
    }

    TempStateDir dir;
    Serving serving;
};

TEST_F(Stranger, BodiesWithoutEndAndHeaderFloodsLeaveItsMemoryBounded) {
    ASSERT_EQ(operatorAsks().first, 200);
    const pid_t pid = serving.process->pid();
    const auto baseline = memoryOf(pid, "VmRSS");
    ASSERT_TRUE(baseline);

    const std::string piece = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    const std::size_t chunked = pour(serving.port,
                                     "PUT /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n",
                                     piece, 64 * kMiB);
    const std::string header = "X-Flood: " + std::string(100, 'h') + "\r\n";
    const std::size_t flooded = pour(serving.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", header, 20 * 1000 * 1000);
    const std::size_t declared = pour(serving.port,
                                      "POST /api/pattern HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 67108864\r\n\r\n",
                                      std::string(0x10000, ' '), 64 * kMiB);

    const auto peak = memoryOf(pid, "VmHWM");
    ASSERT_TRUE(peak);
    const std::size_t growth = *peak > *baseline ? *peak - *baseline : 0;
    std::cout << "[ figures ] sent before the console closed: chunked " << chunked << " B, header lines " << flooded
              << " B, declared body " << declared << " B; peak RSS " << *peak / 1024 << " KiB, growth "
              << growth / 1024 << " KiB over " << *baseline / 1024 << " KiB\n";
    EXPECT_LT(growth, 32 * kMiB);
    EXPECT_EQ(operatorAsks().first, 200);
}

TEST_F(Stranger, SlowClientsNeitherDelayTheOperatorNorHoldBackTheEnd) {
    // Thirty connections that send one byte of a header now and then.
    std::vector<UniqueDescriptor> slow;
    for (int i = 0; i < 30; ++i) {
        slow.push_back(connectTo(serving.port));
        ASSERT_TRUE(slow.back().valid());
        ASSERT_TRUE(sendText(slow.back().get(), "G"));
    }
    for (int round = 0; round < 3; ++round) {
        for (const auto& fd : slow) sendText(fd.get(), "E");
        const auto [status, took] = operatorAsks();
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, 2000ms) << "round " << round;
    }
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(serving.process->pid(), SIGTERM), 0);
    const auto exit = serving.process->waitForExit(20s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << serving.process->stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

// The operator's browser, asked for localhost, may try [::1] first: whoever
// holds it gets the page's address with its token. The console holds both
// loopback addresses, so a stranger cannot listen there while it runs.
TEST(LoopbackPair, AStrangerCannotTakeTheIpv6LoopbackWhileTheConsoleRuns) {
    if (!display_ctl::console::hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("console.token", std::string(64, 'k') + "\n"));
    ASSERT_EQ(::chmod(dir.file("console.token").c_str(), 0640), 0);
    std::string error;
    const auto console = ChildProcess::spawn(
        {std::string(test_support::kDisplayCtlPath), "serve", "--listen", "localhost:0"}, dir.env(), {}, &error);
    ASSERT_TRUE(console) << error;
    ASSERT_TRUE(console->waitForStdout("\n")) << console->stderrText();
    const std::string line = console->stdoutLines().at(0);
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
    const int port = std::stoi(line.substr(std::string("http://127.0.0.1:").size()));

    const UniqueDescriptor stranger = bindIpv6Loopback(port);
    EXPECT_FALSE(stranger.valid()) << "a stranger bound [::1]:" << port << " while the console ran";
    EXPECT_EQ(errno, EADDRINUSE);
    // And the console answers there.
    const std::string answer =
        exchange(connectToIpv6Loopback(port), "GET /api/state HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) +
                                                  "\r\nAuthorization: Bearer " + std::string(64, 'k') +
                                                  "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\"mode\""), std::string::npos) << answer;
}

// A stranger who took [::1] first keeps the console from starting: the
// operator learns of it, rather than a browser finding the stranger.
TEST(LoopbackPair, AStrangerOnTheIpv6LoopbackFirstKeepsTheConsoleFromStarting) {
    if (!display_ctl::console::hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("console.token", std::string(64, 'k') + "\n"));
    ASSERT_EQ(::chmod(dir.file("console.token").c_str(), 0640), 0);
    const UniqueDescriptor stranger = bindIpv6Loopback(0);
    ASSERT_TRUE(stranger.valid());
    ASSERT_EQ(::listen(stranger.get(), 4), 0);
    const auto bound = display_ctl::console::boundAddressOf(stranger.get());
    ASSERT_TRUE(bound);
    const std::string port = std::to_string(bound->port);
    std::string error;
    const auto console = ChildProcess::spawn(
        {std::string(test_support::kDisplayCtlPath), "serve", "--listen", "localhost:" + port}, dir.env(), {}, &error);
    ASSERT_TRUE(console) << error;
    const auto exit = console->waitForExit(20s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1));
    EXPECT_EQ(console->stdoutText(), "");
    EXPECT_NE(console->stderrText().find("cannot listen on [::1]:" + port + ": Address already in use"),
              std::string::npos)
        << console->stderrText();
}

// On every address, the address printed is one a browser here opens.
TEST(ListenEverywhere, ThePrintedAddressIsTheLoopbackOne) {
    TempStateDir dir;
    ASSERT_TRUE(dir.writeFile("console.token", std::string(64, 'k') + "\n"));
    ASSERT_EQ(::chmod(dir.file("console.token").c_str(), 0640), 0);
    std::string error;
    const auto console = ChildProcess::spawn(
        {std::string(test_support::kDisplayCtlPath), "serve", "--listen", "0.0.0.0:0"}, dir.env(), {}, &error);
    ASSERT_TRUE(console) << error;
    ASSERT_TRUE(console->waitForStdout("\n")) << console->stderrText();
    const std::string line = console->stdoutLines().at(0);
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
    EXPECT_EQ(line.substr(line.find("/?token=")), "/?token=" + std::string(64, 'k'));
    httplib::Client http("127.0.0.1", std::stoi(line.substr(std::string("http://127.0.0.1:").size())));
    auto page = http.Get(line.substr(line.find("/?token=")));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Standard error is read on a thread of its own: the warning may trail the address.
    EXPECT_TRUE(test_support::waitUntil([&] {
        return console->stderrText().find("listening on 0.0.0.0, beyond this machine") != std::string::npos;
    })) << console->stderrText();
}

// In-process, with small bounds: the whole-request deadline and the cap on
// connections, where the oldest connection without the token goes first.
class SmallDoor : public ::testing::Test {
protected:
    void start(int maxConnections, std::chrono::milliseconds deadline) {
        // Member by member: g++ 12 at -O3 takes the aggregate's strings for
        // uninitialised (a false -Wmaybe-uninitialized).
        display_ctl::console::ConsoleSettings settings;
        settings.listen = {"127.0.0.1", 0};
        settings.token = std::string(40, 't');
        settings.stateDir = dir.path();
        settings.status = [] { return nlohmann::json::object(); };
        settings.maxConnections = maxConnections;
        settings.requestDeadline = deadline;
        std::string error;
        server = display_ctl::console::ConsoleServer::bind(std::move(settings), error);
        ASSERT_TRUE(server) << error;
        serving = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
    }
    // Whether the server has closed this connection (reads end of file).
    static bool closedByServer(int fd) {
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    TempStateDir dir;
    std::unique_ptr<display_ctl::console::ConsoleServer> server;
    std::thread serving;
};

TEST_F(SmallDoor, ARequestThatTricklesIsCutAtItsDeadline) {
    start(16, 500ms);
    const UniqueDescriptor fd = connectTo(server->port());
    ASSERT_TRUE(fd.valid());
    // A byte every 100 ms is never silent long enough for a silence timeout.
    const bool cut = test_support::waitUntil([&] {
        sendText(fd.get(), "X");
        std::this_thread::sleep_for(100ms);  // the trickle's pace
        return closedByServer(fd.get());
    });
    EXPECT_TRUE(cut);
}

TEST_F(SmallDoor, AtTheCapTheOldestWithoutTheTokenIsCutFirst) {
    start(4, 30s);
    std::vector<UniqueDescriptor> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connectTo(server->port()));
        ASSERT_TRUE(sendText(idle.back().get(), "GET"));
    }
    httplib::Client http("127.0.0.1", server->port());
    auto answer = http.Get("/api/state", {{"Authorization", "Bearer " + std::string(40, 't')}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(test_support::waitUntil([&] { return closedByServer(idle.front().get()); }));
    EXPECT_FALSE(closedByServer(idle.back().get()));
}

// Requests a stranger makes by hand: the body's length told twice, a NUL in a
// name, and what the HTTP library answers by itself before our code sees a
// request (it offers no way to answer those with our JSON).
TEST_F(SmallDoor, MalformedRequestsAreRefusedWhole) {
    start(16, 30s);
    const std::string token = "Authorization: Bearer " + std::string(40, 't') + "\r\n";
    // Each request asks to close after its answer, so that the answer's end is the connection's.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\nConnection: close\r\n";
    const std::optional<std::string> modeBefore = dir.readFile("mode.txt");
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* error;  // our JSON refusal's text; nullptr: the library's own answer
    };
    const Case cases[] = {
        {"two Content-Length headers",
         "PUT /api/mode HTTP/1.1\r\n" + host + token +
             "Content-Type: application/json\r\nContent-Length: 10\r\nContent-Length: 2\r\n\r\n{\"mode\": 1}",
         400, "more than one Content-Length header"},
        {"a NUL in a picture name",
         "POST /api/pictures/logo%00.png HTTP/1.1\r\n" + host + token +
             "Content-Type: image/png\r\nContent-Length: 3\r\n\r\nabc",
         400, "'logo%00.png' is no picture name"},
        {"a name starting with '-'",
         "POST /api/pictures/-rf HTTP/1.1\r\n" + host + token + "Content-Type: image/png\r\nContent-Length: 3\r\n\r\nabc",
         400, "'-rf' is no picture name"},
        {"a header line without a colon", "GET /api/state HTTP/1.1\r\n" + host + token + "no colon here\r\n\r\n",
         400, nullptr},
        {"an address over the connection's memory", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         414, nullptr},
        {"header lines over the connection's memory",
         "GET /api/state HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'h') + "\r\n\r\n", 431, nullptr},
        {"an HTTP version it does not speak", "GET /api/state HTTP/2.0\r\n" + host + token + "\r\n", 505, nullptr},
    };
    for (const Case& c : cases) {
        const std::string answer = exchange(connectTo(server->port()), c.request);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ":\n" << answer;
        if (c.error != nullptr) {
            EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << c.what << ":\n" << answer;
            EXPECT_NE(answer.find(c.error), std::string::npos) << c.what << ":\n" << answer;
        }
    }
    EXPECT_EQ(dir.readFile("mode.txt"), modeBefore);
    EXPECT_FALSE(std::filesystem::exists(dir.file("pictures/logo.bmp")));
    httplib::Client http("127.0.0.1", server->port());
    auto answer = http.Get("/api/state", {{"Authorization", "Bearer " + std::string(40, 't')}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

}  // namespace
