// What both benchmarks need to call the bridge's MIDI callback in process: an
// input port that is no device, and standard output sent into a pipe that a
// thread drains, as when the bridge's table goes to a pipe or a log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

#include "devices/midi_in.h"

namespace bench {

class CallbackInput final : public platform::MidiInput {
public:
    void start() override {}
    void stop() override {}
    void close() override {}
    [[nodiscard]] int deviceId() const override { return 0; }
};

// Sends this process's standard output into a drained pipe for as long as it
// lives; ok() says whether the pipe could be made (otherwise nothing changed).
class StdoutIntoPipe {
public:
    StdoutIntoPipe() {
        std::fflush(stdout);
        std::array<int, 2> fds{-1, -1};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) return;
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        readEnd_ = fds[0];
        drain_ = std::thread([fd = readEnd_] {
            std::array<char, 65536> buffer{};
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
        });
    }
    ~StdoutIntoPipe() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
        if (drain_.joinable()) drain_.join();  // the pipe's last writer is gone: the reader sees its end
        if (readEnd_ >= 0) ::close(readEnd_);
    }
    StdoutIntoPipe(const StdoutIntoPipe&) = delete;
    StdoutIntoPipe& operator=(const StdoutIntoPipe&) = delete;

    [[nodiscard]] bool ok() const noexcept { return readEnd_ >= 0; }

private:
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread drain_;
};

}  // namespace bench
