// What both benchmarks need to call the bridge's MIDI callback in process: an
// input port that is no device, and standard output sent into a pipe that a
// thread drains, as when the bridge's table goes to a pipe or a log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "devices/midi_in.h"

namespace bench {

class CallbackInput final : public devices::MidiInput {
public:
    void start() override {}
    void stop() override {}
    void close() override {}
    [[nodiscard]] int deviceId() const override { return 0; }
};

// Sends this process's standard output into a drained pipe for as long as it
// lives; ok() says whether it could (otherwise nothing changed). The bridge's
// console output opens standard output again at its first line and keeps that
// description for the life of the process (a program's standard output never
// changes under it), so the pipe and the thread that drains it outlive every
// instance: lines written after the first one has gone still land in the
// drained pipe, never on the benchmark's own output, and nothing waits for a
// pipe end that the console output holds.
class StdoutIntoPipe {
public:
    StdoutIntoPipe() {
        std::fflush(stdout);
        const int writeEnd = drainedPipe();
        if (writeEnd < 0) return;
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ >= 0) ::dup2(writeEnd, STDOUT_FILENO);
    }
    ~StdoutIntoPipe() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    StdoutIntoPipe(const StdoutIntoPipe&) = delete;
    StdoutIntoPipe& operator=(const StdoutIntoPipe&) = delete;

    [[nodiscard]] bool ok() const noexcept { return saved_ >= 0; }

private:
    // The write end of a pipe that a thread drains until the process ends.
    static int drainedPipe() {
        static const int writeEnd = [] {
            std::array<int, 2> fds{-1, -1};
            if (::pipe2(fds.data(), O_CLOEXEC) != 0) return -1;
            std::thread([readEnd = fds[0]] {
                std::array<char, 65536> buffer{};
                for (;;) {
                    const ssize_t count = ::read(readEnd, buffer.data(), buffer.size());
                    if (count == 0 || (count < 0 && errno != EINTR)) return;
                }
            }).detach();
            return fds[1];
        }();
        return writeEnd;
    }

    int saved_ = -1;
};

}  // namespace bench
