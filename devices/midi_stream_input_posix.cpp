// MIDI input from <state directory>/midi<n>: a FIFO that a script or a test
// writes, or a raw MIDI character device (sound class), usually through a link.
//
// How it works
// - Opening never opens anything of the wrong type for reading: the path is
//   opened with O_PATH (links followed), its type decided on that descriptor
//   (a FIFO, or a character device of the sound class), and only then the same
//   file opened for reading through /proc/self/fd/N. Anything else is an input
//   that cannot be opened.
// - A reader thread waits with poll() on the stream and on an eventfd that
//   close() signals, so it never spins and always ends promptly; the wait is
//   cut to kMidiWatchInterval so that the path is looked at that often.
// - For a FIFO we also hold a write end of our own: without it the read end
//   reports POLLHUP whenever no writer is connected, and a writer that comes
//   and goes would leave us polling in a loop. A writer leaving is not the
//   input going away. Should that write end be refused, a read of 0 bytes
//   reopens the read end, which on Linux waits in poll for the next writer.
// - The input goes away when the device fails (read error, hang-up) or when
//   the path no longer names the file held open (removed, a link left
//   dangling or re-pointed). Then the stream is closed, one notice line says
//   so, and the path is opened again at every look until it opens: one more
//   notice line says it is back. The parser starts afresh with each stream.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/checked_open_posix.h"
#include "platform/entry_reading.h"
#include "devices/midi_in_posix.h"
#include "devices/midi_port_watch.h"
#include "devices/midi_stream_parser.h"

namespace devices::midi_backend {

namespace {

// A raw MIDI port is a character device whose sysfs class is "sound".
std::optional<std::string> refuseAllButStreams(const platform::ExaminedEntry& entry) {
    if (entry.type == platform::EntryType::fifo) return std::nullopt;
    if (entry.type == platform::EntryType::characterDevice &&
        platform::characterDeviceClass(entry.deviceMajor, entry.deviceMinor) == "sound") {
        return std::nullopt;
    }
    return std::string("neither a FIFO nor a raw MIDI device (") + platform::describeEntryType(entry.type) + ")";
}

// An opened stream: its read end, for a FIFO a write end of our own, and the
// identity of the file, to tell whether the path still names it.
struct OpenedStream {
    platform::UniqueDescriptor read;
    platform::UniqueDescriptor fifoWriteEnd;
    platform::EntryIdentity identity;
    bool fifo = false;
};

std::optional<OpenedStream> openStream(const std::filesystem::path& path, std::string& reason) {
    // Non-blocking so that opening a FIFO never waits for its writer; poll() waits instead.
    platform::CheckedOpen opened = platform::openCheckedEntry(path, true, O_RDONLY | O_NONBLOCK | O_NOCTTY, refuseAllButStreams);
    if (opened.state != platform::EntryState::ok) {
        reason = opened.state == platform::EntryState::missing ? path.string() + ": missing" : opened.reason;
        return std::nullopt;
    }
    OpenedStream stream{std::move(opened.descriptor), {}, opened.entry.identity,
                        opened.entry.type == platform::EntryType::fifo};
    if (stream.fifo) {
        // The same FIFO again; succeeds at once because our read end is open, and
        // a refusal only costs the fallback.
        const std::string sameFifo = "/proc/self/fd/" + std::to_string(stream.read.get());
        stream.fifoWriteEnd.reset(::open(sameFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return stream;
}

// Why `path` no longer names the file `identity` stands for, or "" while it does.
std::string whyNotTheSameFile(const std::filesystem::path& path, const platform::EntryIdentity& identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (platform::EntryIdentity{info.st_dev, info.st_ino} != identity) return "it names another file now";
    return {};
}

class StreamInput final : public MidiInput {
public:
    StreamInput(int port, std::filesystem::path path, MidiCallback callback, MidiNotice notice, OpenedStream stream,
                platform::UniqueDescriptor wake)
        : port_(port),
          path_(std::move(path)),
          callback_(std::move(callback)),
          notice_(std::move(notice)),
          stream_(std::move(stream)),
          wake_(std::move(wake)) {}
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
    }

    [[nodiscard]] int deviceId() const override { return port_; }

private:
    using Clock = std::chrono::steady_clock;

    // Waits up to `timeout` for the stream (when open) or the wake-up.
    // Returns false when close() asked the thread to end.
    bool waitForInput(std::chrono::milliseconds timeout, short& streamEvents) {
        std::array<pollfd, 2> fds{{{wake_.get(), POLLIN, 0}, {stream_ ? stream_->read.get() : -1, POLLIN, 0}}};
        const nfds_t count = stream_ ? 2 : 1;
        int ready = 0;
        do {
            ready = ::poll(fds.data(), count, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        streamEvents = count == 2 ? fds[1].revents : 0;
        return (fds[0].revents & POLLIN) == 0;
    }

    void readLoop() {
        MidiStreamParser parser;
        auto nextLook = Clock::now() + kMidiWatchInterval;
        while (!closed_) {
            const auto untilLook =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(nextLook - Clock::now(), Clock::duration{}));
            short events = 0;
            if (!waitForInput(untilLook, events)) return;
            if (Clock::now() >= nextLook) {
                nextLook = Clock::now() + kMidiWatchInterval;
                lookAtThePath(parser);
                continue;
            }
            if (stream_ && events != 0) readStream(parser, events);
        }
    }

    // Every look: an open stream whose path names something else is gone; a
    // gone one is opened again when it can be.
    void lookAtThePath(MidiStreamParser& parser) {
        if (stream_) {
            if (const std::string why = whyNotTheSameFile(path_, stream_->identity); !why.empty()) goneAway(why);
            return;
        }
        std::string ignored;  // the gone line has been printed; the next look tries again
        stream_ = openStream(path_, ignored);
        if (!stream_) return;
        parser = MidiStreamParser{};
        notice_(midiInputBackLine(port_, path_.string()));
    }

    void readStream(MidiStreamParser& parser, short events) {
        std::array<std::uint8_t, 256> buffer{};
        const ssize_t count = ::read(stream_->read.get(), buffer.data(), buffer.size());
        if (count > 0) {
            deliver(parser, std::span(buffer.data(), static_cast<std::size_t>(count)));
        } else if (count == 0 && stream_->fifo) {
            // The last writer left and we hold no write end: a fresh read end waits for the next one.
            std::string reason;
            stream_ = openStream(path_, reason);
            if (!stream_) goneAway(reason);
            parser = MidiStreamParser{};
        } else if (count == 0) {
            goneAway("hang-up");
        } else if (errno != EAGAIN && errno != EINTR) {
            goneAway(std::strerror(errno));
        } else if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            goneAway("hang-up");
        }
    }

    void goneAway(const std::string& why) {
        stream_.reset();
        notice_(midiInputGoneLine(port_, path_.string(), why));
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
    MidiNotice notice_;
    std::optional<OpenedStream> stream_;  // touched only by the reader thread once it runs
    platform::UniqueDescriptor wake_;
    std::atomic<bool> delivering_{false};
    std::atomic<bool> closed_{false};
    std::thread reader_;
};

}  // namespace

std::unique_ptr<MidiInput> openStreamInput(int port, const std::filesystem::path& path, MidiCallback callback,
                                           MidiNotice notice, std::string* error) {
    std::string reason;
    auto stream = openStream(path, reason);
    if (!stream) {
        if (error) *error = reason;
        return nullptr;
    }
    platform::UniqueDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        if (error) *error = std::string("Cannot create an eventfd - ") + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<StreamInput>(port, path, std::move(callback), std::move(notice), std::move(*stream),
                                         std::move(wake));
}

}  // namespace devices::midi_backend
