// MIDI input from <state directory>/midi<n>: a FIFO that a script or a test
// writes, or a raw MIDI character device.
//
// A reader thread waits with poll() on the stream and on an eventfd that
// close() signals, so it never spins and always ends promptly. For a FIFO we
// also hold a write end of our own: without it the read end reports POLLHUP
// at once whenever no writer is connected, and a writer that comes and goes
// would leave us polling in a loop. Should that write end be refused (no write
// permission), a read of 0 bytes reopens the read end, which on Linux blocks in
// poll until the next writer arrives. A device that fails is reopened after a
// pause, so replugging a MIDI interface resumes input. Only a FIFO or a raw
// MIDI device (a character device of the sound class) is ever opened, and it
// is examined before the open (see checked_open_posix.h): a link to /dev/zero
// or a plain file is an input that cannot be opened.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/checked_open_posix.h"
#include "platform/midi_in_backends_posix.h"
#include "platform/midi_stream_parser.h"

namespace platform::midi_backend {

namespace {

constexpr int kReopenPauseMs = 200;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::optional<std::string> refuseAllButMidiStreams(const ExaminedEntry& entry) {
    if (entry.type == EntryType::fifo) return std::nullopt;
    if (entry.type == EntryType::characterDevice &&
        characterDeviceClass(entry.deviceMajor, entry.deviceMinor) == "sound") {
        return std::nullopt;
    }
    return std::string("not a MIDI stream (") + describeEntryType(entry.type) + ")";
}

FileDescriptor openForReading(const std::filesystem::path& path, std::string* reason = nullptr) {
    // Non-blocking so that opening a FIFO never waits for its writer; poll() waits instead.
    CheckedOpen opened = openCheckedEntry(path, true, O_RDONLY | O_NONBLOCK | O_NOCTTY, refuseAllButMidiStreams);
    if (reason != nullptr) *reason = opened.reason;
    return FileDescriptor(opened.descriptor.release());
}

bool isFifo(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

bool isRegularFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

class StreamInput final : public MidiInput {
public:
    StreamInput(int port, std::filesystem::path path, MidiCallback callback, FileDescriptor stream,
                FileDescriptor wake)
        : port_(port),
          path_(std::move(path)),
          callback_(std::move(callback)),
          stream_(std::move(stream)),
          wake_(std::move(wake)) {
        holdFifoWriteEnd();
    }
    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;
    ~StreamInput() override { close(); }

    void start() override {
        delivering_ = true;
        if (!reader_.joinable() && !closed_) {
            const ConsoleSignalsBlocked blocked;
            reader_ = std::thread([this] { readLoop(); });
        }
    }

    void stop() override { delivering_ = false; }

    void close() override {
        delivering_ = false;
        if (closed_.exchange(true)) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
        if (reader_.joinable()) reader_.join();
        stream_.reset();
        fifoWriteEnd_.reset();
    }

    [[nodiscard]] int deviceId() const override { return port_; }

private:
    void holdFifoWriteEnd() {
        if (!isFifo(stream_.get())) return;
        // Succeeds at once because our read end is open; refusal only costs the fallback.
        fifoWriteEnd_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }

    // Waits up to `timeoutMs` (-1: no limit) for the stream or the wake-up.
    // Returns false when close() asked the thread to end.
    bool waitForInput(int timeoutMs, short& streamEvents) {
        std::array<pollfd, 2> fds{{{wake_.get(), POLLIN, 0}, {stream_.get(), POLLIN, 0}}};
        const nfds_t count = stream_.valid() ? 2 : 1;
        int ready = 0;
        do {
            ready = ::poll(fds.data(), count, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        streamEvents = count == 2 ? fds[1].revents : 0;
        return (fds[0].revents & POLLIN) == 0;
    }

    void readLoop() {
        MidiStreamParser parser;
        std::array<std::uint8_t, 256> buffer{};
        bool pauseBeforeReopen = false;
        while (!closed_) {
            short events = 0;
            if (!stream_.valid()) {
                if (pauseBeforeReopen && !waitForInput(kReopenPauseMs, events)) return;
                stream_ = openForReading(path_);
                pauseBeforeReopen = !stream_.valid();
                parser = MidiStreamParser{};
                continue;
            }
            if (!waitForInput(-1, events)) return;
            if (events == 0) continue;
            const ssize_t count = ::read(stream_.get(), buffer.data(), buffer.size());
            if (count > 0) {
                deliver(parser, std::span(buffer.data(), static_cast<std::size_t>(count)));
            } else if (count == 0 && isRegularFile(stream_.get())) {
                // A recorded file is played once; close() joins the finished reader.
                return;
            } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                // A FIFO's writer left (reopen at once: the new read end waits for the
                // next writer); a device failed (reopen after a pause, it may be unplugged).
                pauseBeforeReopen = !(count == 0 && isFifo(stream_.get()));
                stream_.reset();
            }
        }
    }

    void deliver(MidiStreamParser& parser, std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) {
            const auto message = parser.feed(byte);
            if (message && delivering_) callback_(*this, kMidiData, *message, 0);
        }
    }

    int port_;
    std::filesystem::path path_;
    MidiCallback callback_;
    FileDescriptor stream_;  // touched only by the reader thread once it runs
    FileDescriptor fifoWriteEnd_;
    FileDescriptor wake_;
    std::atomic<bool> delivering_{false};
    std::atomic<bool> closed_{false};
    std::thread reader_;
};

}  // namespace

std::unique_ptr<MidiInput> openStreamInput(int port, const std::filesystem::path& path, MidiCallback callback,
                                           std::string* error) {
    std::string reason;
    FileDescriptor stream = openForReading(path, &reason);
    if (!stream.valid()) {
        if (error) *error = "Cannot open " + (reason.empty() ? path.string() : reason);
        return nullptr;
    }
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        if (error) *error = std::string("Cannot create an eventfd - ") + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<StreamInput>(port, path, std::move(callback), std::move(stream), std::move(wake));
}

}  // namespace platform::midi_backend
