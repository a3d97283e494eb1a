// The console output: whole lines under one lock, nothing buffered outside a
// batch (a batch's lines leave together, and on the way out), a reader
// that takes nothing never keeps the way out waiting, and a reader that has
// gone is reported once. The cases that change the process for good (an
// abandoned output, a closed one) run in a forked child with standard output
// on a pipe the test controls.
#include "platform/console_output.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stderr_capture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs `body` in a child whose standard output is the write end of a pipe;
// returns the child's exit status (or 128 + signal) and leaves the read end in
// `reader` (closed at once when `closeReader`).
int runWithStdoutPipe(const std::function<int()>& body, int& reader, bool closeReader, std::string* taken = nullptr) {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) return -1;
    // Closed before the child exists, so its very first write finds no reader.
    if (closeReader) {
        ::close(ends[0]);
        ends[0] = -1;
    }
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        if (ends[0] >= 0) ::close(ends[0]);
        ::close(ends[1]);
        std::_Exit(body());
    }
    ::close(ends[1]);
    reader = ends[0];
    int status = 0;
    ::waitpid(child, &status, 0);
    if (reader >= 0 && taken != nullptr) {
        std::array<char, 4096> buffer{};
        for (ssize_t got = 0; (got = ::read(reader, buffer.data(), buffer.size())) > 0;) {
            taken->append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    if (reader >= 0) ::close(reader);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConsoleOutput, CaptureKeepsTheLinesOfEveryThreadWhole) {
    platform::OutputCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) platform::printOutput("thread %d line %03d of a printed table\n", t, i);
        });
    }
    for (std::thread& writer : writers) writer.join();
    const std::string text = capture.text();
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - at, std::string("thread 0 line 000 of a printed table").size()) << text.substr(at, end - at);
        at = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 800U);
}

TEST(ConsoleOutput, HoldKeepsOtherWritersOutUntilItEnds) {
    platform::OutputCapture capture;
    std::atomic<bool> started{false};
    std::thread other;
    {
        platform::OutputHold hold;
        hold.write("first\n");
        other = std::thread([&] {
            started = true;
            platform::writeOutput("other\n");
        });
        ASSERT_TRUE(test_support::waitUntil([&] { return started.load(); }));
        std::this_thread::sleep_for(20ms);  // the other writer would have been first by now
        hold.write("second\n");
    }
    other.join();
    EXPECT_EQ(capture.text(), "first\nsecond\nother\n");
}

TEST(ConsoleOutput, ABatchHoldsItsLinesUntilItEndsOrSomethingMayWait) {
    platform::OutputCapture capture;
    platform::flushHeldOutput();  // nothing held: nothing written
    {
        const platform::OutputBatch batch;
        platform::writeOutput("trace\n");
        platform::printOutput("%s\n", "Open Thing");
        EXPECT_EQ(capture.text(), "");
        platform::flushHeldOutput();  // before a wait
        EXPECT_EQ(capture.text(), "trace\nOpen Thing\n");
        platform::writeOutput("Close Thing\n");
        EXPECT_EQ(capture.text(), "trace\nOpen Thing\n");
    }
    EXPECT_EQ(capture.text(), "trace\nOpen Thing\nClose Thing\n");
    platform::writeOutput("after\n");  // no batch: at once
    EXPECT_EQ(capture.text(), "trace\nOpen Thing\nClose Thing\nafter\n");
}

TEST(ConsoleOutput, ABatchWritesWhatItHoldsOnceItReachesItsLimit) {
    platform::OutputCapture capture;
    const platform::OutputBatch batch;
    const std::string line(99, 'x');
    std::size_t written = 0;
    while (written + 100 < platform::kHeldOutputLimit) {
        platform::writeOutput(line + "\n");
        written += 100;
    }
    EXPECT_EQ(capture.text(), "");
    platform::writeOutput(line + "\n");
    EXPECT_EQ(capture.text().size(), written + 100);
}

// Standard output and standard error as one stream (2>&1, a journal): a
// standard error line comes after the lines a batch holds, never before them.
TEST(ConsoleOutput, AStandardErrorLineComesAfterTheLinesABatchHolds) {
    int reader = -1;
    std::string taken;
    const int status = runWithStdoutPipe(
        []() -> int {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            {
                const platform::OutputBatch batch;
                platform::writeOutput("Open Thing\n");
                platform::printOutput("Couldn't open %s\n", "COM99");
                platform::printDiagnostic("Couldn't open %s: %s\n", "COM99", "no such device");
                platform::writeOutput("Trying Hard!\n");
                platform::writeDiagnostic("the line moves again\n");
            }
            platform::writeDiagnostic("after the batch\n");
            return 0;
        },
        reader, false, &taken);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(taken,
              "Open Thing\n"
              "Couldn't open COM99\n"
              "Couldn't open COM99: no such device\n"
              "Trying Hard!\n"
              "the line moves again\n"
              "after the batch\n");
}

// The status publisher's lines never wait for standard output: the way out
// ends the publisher before it abandons a stalled output.
TEST(ConsoleOutput, ADiagnosticWithoutWaitingPassesAHeldOutputLock) {
    test_support::StderrCapture stderrText;
    std::atomic<bool> written{false};
    {
        const platform::OutputHold hold;  // as a writer stuck on a reader that takes nothing
        std::thread publisher([&written] {
            platform::writeDiagnosticWithoutWaiting("the status entry cannot be written\n");
            written = true;
        });
        EXPECT_TRUE(test_support::waitUntil([&] { return written.load(); }));
        publisher.join();
    }
    EXPECT_EQ(stderrText.text(), "the status entry cannot be written\n");
}

TEST(ConsoleOutput, TheWayOutWritesWhatABatchHolds) {
    int reader = -1;
    std::string taken;
    const int status = runWithStdoutPipe(
        []() -> int {
            const platform::OutputBatch batch;
            platform::writeOutput("Waiting for ACK\n");
            platform::abandonOutput();
            platform::writeOutput("dropped\n");
            std::_Exit(0);  // as a signal ends it: the batch never ends
        },
        reader, false, &taken);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(taken, "Waiting for ACK\n");
}

TEST(ConsoleOutput, AbandonSetsFreeAWriterWaitingForAReaderThatTakesNothing) {
    int reader = -1;
    const int status = runWithStdoutPipe(
        [] {
            // Fill the pipe from a thread; it then waits for the reader.
            std::atomic<int> written{0};
            std::thread writer([&] {
                const std::string line(100, 'x');
                for (int i = 0; i < 2000; ++i) {
                    platform::writeOutput(line + "\n");
                    ++written;
                }
            });
            if (!test_support::waitUntil([&] {
                    const int before = written.load();
                    std::this_thread::sleep_for(200ms);
                    return written.load() == before;
                })) {
                return 3;
            }
            const auto start = std::chrono::steady_clock::now();
            platform::abandonOutput();
            writer.join();  // all later lines dropped at once
            return std::chrono::steady_clock::now() - start < 2s ? 0 : 4;
        },
        reader, false);
    EXPECT_EQ(status, 0);
}

TEST(ConsoleOutput, AClosedReaderIsReportedOnceAndLaterLinesAreDropped) {
    int reader = -1;
    const int status = runWithStdoutPipe(
        [] {
            std::signal(SIGPIPE, SIG_IGN);
            std::atomic<int> reports{0};
            platform::onOutputClosed([&] { ++reports; });
            for (int i = 0; i < 5; ++i) platform::writeOutput("nobody reads this\n");
            return reports.load();
        },
        reader, true);
    EXPECT_EQ(status, 1);
}

}  // namespace
