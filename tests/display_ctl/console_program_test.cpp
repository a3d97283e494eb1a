// The real `display_ctl serve`: the address it prints, its token file, the
// entries it refuses to start with, and a run as an ordinary user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/console_address.h"
#include "tests/support/programs.h"
#include "tests/support/temp_state_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::SpawnOptions;
using test_support::TempStateDir;

using test_support::kOrdinaryUser;

std::vector<std::string> serveCommand(std::vector<std::string> more = {}) {
    std::vector<std::string> argv{std::string(test_support::kDisplayCtlPath), "serve", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

using test_support::printedAddress;

// A token file as the package keeps it: readable by its owner and group only.
bool writeTokenFile(const TempStateDir& d, std::string_view name, std::string_view text) {
    return d.writeFile(name, text) && ::chmod(d.file(name).c_str(), 0640) == 0;
}

class ServeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test_support::kDisplayCtlPath.empty());
        ASSERT_FALSE(dir.path().empty());
    }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
        std::string error;
        auto child = ChildProcess::spawn(argv, dir.env(), options, &error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    TempStateDir dir;
};

TEST_F(ServeProgram, PrintsItsAddressWithAFreshTokenAndEndsOnTermination) {
    auto serve = start(serveCommand());
    ASSERT_TRUE(serve);
    const auto printed = printedAddress(*serve);
    ASSERT_TRUE(printed) << serve->stdoutText() << serve->stderrText();
    EXPECT_GT(printed->port, 0);
    EXPECT_EQ(printed->token.size(), 64U);
    EXPECT_EQ(serve->stdoutLines().size(), 1U);

    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("console.token").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_EQ(dir.readFile("console.token"), printed->token + "\n");

    httplib::Client http("127.0.0.1", printed->port);
    auto state = http.Get("/api/state", {{"Authorization", "Bearer " + printed->token}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_NE(state->body.find("\"installation\""), std::string::npos);

    ASSERT_TRUE(serve->sendSignal(SIGTERM));
    const auto exit = serve->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << serve->stderrText();
}

TEST_F(ServeProgram, KeepsAnExistingTokenAndTakesAnotherTokenFile) {
    const std::string mine = "my-token-" + std::string(24, 'm');
    ASSERT_TRUE(writeTokenFile(dir, "console.token", "  " + mine + " \n second line ignored\n"));
    auto serve = start(serveCommand());
    ASSERT_TRUE(serve);
    const auto printed = printedAddress(*serve);
    ASSERT_TRUE(printed) << serve->stderrText();
    EXPECT_EQ(printed->token, mine);

    const fs::path other = dir.file("elsewhere.token");
    const std::string otherToken = "other-token-" + std::string(21, 'o');
    ASSERT_TRUE(writeTokenFile(dir, "elsewhere.token", otherToken + "\n"));
    auto second = start(serveCommand({"--token-file", other.string()}));
    ASSERT_TRUE(second);
    const auto printedOther = printedAddress(*second);
    ASSERT_TRUE(printedOther) << second->stderrText();
    EXPECT_EQ(printedOther->token, otherToken);
}

TEST_F(ServeProgram, RefusesToStartWithATokenEntryThatIsNoFile) {
    struct Case {
        const char* what;
        std::function<bool(const TempStateDir&)> make;
    };
    const Case cases[] = {
        {"a link to a file",
         [](const TempStateDir& d) {
             return d.writeFile("real.token", "abc\n") && ::symlink("real.token", d.file("console.token").c_str()) == 0;
         }},
        {"a dangling link", [](const TempStateDir& d) { return ::symlink("nowhere", d.file("console.token").c_str()) == 0; }},
        {"a FIFO", [](const TempStateDir& d) { return ::mkfifo(d.file("console.token").c_str(), 0600) == 0; }},
        {"a directory", [](const TempStateDir& d) { return ::mkdir(d.file("console.token").c_str(), 0700) == 0; }},
        {"an empty file", [](const TempStateDir& d) { return d.writeFile("console.token", "\n"); }},
        // A weak token file: the reason and the fix are given.
        {"a token of 31 characters", [](const TempStateDir& d) { return writeTokenFile(d, "console.token", std::string(31, 'a')); }},
        {"a token of 1 character", [](const TempStateDir& d) { return writeTokenFile(d, "console.token", "a\n"); }},
        {"a file everyone may read",
         [](const TempStateDir& d) {
             return d.writeFile("console.token", std::string(64, 'a')) &&
                    ::chmod(d.file("console.token").c_str(), 0644) == 0;
         }},
        {"a file everyone may write",
         [](const TempStateDir& d) {
             return d.writeFile("console.token", std::string(64, 'a')) &&
                    ::chmod(d.file("console.token").c_str(), 0602) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(dir.file("console.token"), ignored);
        ASSERT_TRUE(c.make(dir));
        auto serve = start(serveCommand());
        ASSERT_TRUE(serve);
        const auto exit = serve->waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exitedWith(1));
        EXPECT_EQ(serve->stdoutText(), "");
        EXPECT_EQ(test_support::completeLines(serve->stderrText()).size(), 1U) << serve->stderrText();
        EXPECT_NE(serve->stderrText().find("console.token"), std::string::npos) << serve->stderrText();
        EXPECT_NE(serve->stderrText().find("display_ctl token new"), std::string::npos) << serve->stderrText();
    }
}

// `token new` puts a fresh token in place of a weak one, 0640 whatever the
// umask, through a link without following it; serve then takes it.
TEST_F(ServeProgram, TokenNewReplacesAWeakTokenSafely) {
    ASSERT_TRUE(dir.writeFile("real.token", "weak\n"));
    ASSERT_EQ(::symlink("real.token", dir.file("console.token").c_str()), 0);
    auto made = start({std::string(test_support::kDisplayCtlPath), "token", "new"});
    ASSERT_TRUE(made);
    const auto exit = made->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << made->stderrText();
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("console.token").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_EQ(dir.readFile("real.token"), "weak\n");  // the link was replaced, not followed

    auto serve = start(serveCommand());
    ASSERT_TRUE(serve);
    const auto printed = printedAddress(*serve);
    ASSERT_TRUE(printed) << serve->stderrText();
    EXPECT_EQ(dir.readFile("console.token"), printed->token + "\n");
    EXPECT_EQ(printed->token.size(), 64U);
}

TEST_F(ServeProgram, UsageErrorsAndAnAddressInUse) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--listen", "nowhere"}, {"--listen", "127.0.0.1:99999"}, {"--max-streams", "0"},
          {"--max-streams", "65"}, {"--token-file"}, {"--bogus"}}) {
        std::vector<std::string> argv{std::string(test_support::kDisplayCtlPath), "serve"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto serve = start(argv);
        ASSERT_TRUE(serve);
        const auto exit = serve->waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exitedWith(2)) << args.front() << ": " << serve->stderrText();
        EXPECT_FALSE(dir.exists("console.token"));
    }

    auto first = start(serveCommand());
    ASSERT_TRUE(first);
    const auto printed = printedAddress(*first);
    ASSERT_TRUE(printed);
    auto second = start({std::string(test_support::kDisplayCtlPath), "serve", "--listen",
                         "127.0.0.1:" + std::to_string(printed->port)});
    ASSERT_TRUE(second);
    const auto exit = second->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1)) << second->stderrText();
    EXPECT_NE(second->stderrText().find("cannot listen"), std::string::npos);
}

TEST_F(ServeProgram, AnOrdinaryUserServesAndWritesTheStateDirectory) {
    ASSERT_EQ(::chown(dir.path().c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    SpawnOptions options;
    options.asOrdinaryUser = true;
    auto serve = start(serveCommand(), options);
    ASSERT_TRUE(serve);
    const auto printed = printedAddress(*serve);
    ASSERT_TRUE(printed) << serve->stderrText();

    httplib::Client http("127.0.0.1", printed->port);
    const httplib::Headers headers{{"Authorization", "Bearer " + printed->token}};
    auto mode = http.Put("/api/mode", headers, R"({"mode": 1})", "application/json");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->status, 200) << mode->body;
    auto pattern = http.Post("/api/pattern", headers, R"({"numbers": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})",
                             "application/json");
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->status, 200) << pattern->body;

    struct stat info {};
    ASSERT_EQ(::stat(dir.file("mode.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOrdinaryUser);
    EXPECT_EQ(dir.readFile("mode.txt"), "1\n");
    EXPECT_TRUE(dir.exists("user.txt"));
}

}  // namespace
