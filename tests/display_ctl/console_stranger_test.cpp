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
#include "platform/unique_descriptor_posix.h"
#include "tests/support/child_process.h"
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
    UniqueDescriptor fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    const timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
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

}  // namespace
