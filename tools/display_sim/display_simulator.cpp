#include "tools/display_sim/display_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>

#include "platform/state_dir.h"
#include "tools/display_sim/line_pace.h"
#include "tools/display_sim/port_entry.h"

namespace display_sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest sleep while a host holds the port and nothing is due (poll wakes
// earlier for bytes, a close or a request anyway).
constexpr milliseconds kLongestSleep{100};
// A host opens the port and then makes it raw. Until then the slave echoes
// what it receives (an ACK comes back as "^F"), so the device holds its first
// byte of an open until echo is off, for at most this long: a host that never
// sets the line up still gets its ACK, and its echo shows up as faults.
constexpr milliseconds kSettleLimit{200};
constexpr milliseconds kSettleCheck{1};
constexpr milliseconds kUnannouncedGrace{5};
// How long a holder may stay quiet after the last packet before the record
// goes to it although no new open was seen (see recordForAnUnseenOpen).
constexpr milliseconds kUnseenOpenGrace{400};

struct Settings {
    AckMode mode = AckMode::handshake;
    milliseconds delay{0};
    milliseconds every{20};
    std::vector<std::uint8_t> noise;
};

struct TimedWrite {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
};

std::string faultLine(const FaultCounts& before, const FaultCounts& after) {
    std::string line;
    if (after.badMagic > before.badMagic) line += "bad magic; ";
    if (after.strayBytes > before.strayBytes) {
        line += std::to_string(after.strayBytes - before.strayBytes) + " stray byte(s) skipped; ";
    }
    if (after.cutShort > before.cutShort) line += "packet cut short by the host closing the port; ";
    if (!line.empty()) line.resize(line.size() - 2);
    return line;
}

}  // namespace

class DisplaySimulator::Worker {
public:
    Worker(SimulatorOptions options, std::mutex& mutex, std::condition_variable& changed)
        : options_(std::move(options)), mutex_(mutex), changed_(changed) {
        settings_ = Settings{options_.ackMode, options_.ackDelay, options_.ackEvery, options_.noise};
        applied_ = settings_;
    }
    ~Worker() {
        for (int fd : wakePipe_) {
            if (fd >= 0) ::close(fd);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool prepare(std::string* error) {
        if (options_.stateDir.empty()) options_.stateDir = platform::stateDirectory();
        if (options_.portName.empty() || options_.portName.find('/') != std::string::npos) {
            if (error) *error = "the port name must be a plain name such as COM3";
            return false;
        }
        if (options_.performance) {
            const auto& pieces = options_.performance->pieces;
            if (std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}) > kPerformanceRecordSize) {
                if (error) *error = "the performance record pieces add up to more than 8 bytes";
                return false;
            }
        }
        if (::pipe2(wakePipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            if (error) *error = std::string("cannot create a pipe: ") + std::strerror(errno);
            return false;
        }
        portEntry_ = PortEntry::claim(options_.stateDir / options_.portName, options_.replaceAnyEntry, error);
        if (!portEntry_) return false;
        return plugIn(error);
    }

    // ---- called by the public functions, under the mutex ----
    void wake() const {
        const char byte = 'w';
        [[maybe_unused]] const auto ignored = ::write(wakePipe_[1], &byte, 1);
    }

    Settings settings_;
    std::vector<ReceivedPacket> packets_;
    FaultCounts faults_;
    bool held_ = false;
    std::size_t opens_ = 0;
    std::size_t acks_ = 0;
    bool performanceSent_ = false;
    bool stopRequested_ = false;
    enum class Request { none, unplug, replug };
    Request request_ = Request::none;
    std::size_t requestsDone_ = 0;
    bool requestOk_ = false;
    std::string requestError_;
    std::filesystem::path slavePath_;
    std::filesystem::path linkPath_;

    // ---- the worker thread ----
    void run() {
        while (true) {
            Settings wanted;
            {
                std::unique_lock lock(mutex_);
                if (stopRequested_) break;
                if (request_ != Request::none) {
                    const Request request = request_;
                    lock.unlock();
                    std::string error;
                    const bool ok = request == Request::unplug ? pullThePlug() : plugIn(&error);
                    lock.lock();
                    request_ = Request::none;
                    requestOk_ = ok;
                    requestError_ = error;
                    ++requestsDone_;
                    changed_.notify_all();
                }
                wanted = settings_;
            }
            applySettings(wanted);
            if (!pty_) {
                sleepFor(kLongestSleep);
                continue;
            }
            sample();
            runDueActions();
            sleepUntilNextAction();
        }
        unplugNow();
    }

private:
    // An unplugged adapter leaves the operator's port entry behind as a link to
    // a device that is gone: hosts then wait for it to come back instead of
    // falling through to another port of that name (/dev/ttyS2 for COM3).
    bool pullThePlug() {
        if (!unplugNow()) return false;
        const std::filesystem::path link = options_.stateDir / options_.portName;
        std::error_code ignored;
        std::filesystem::create_symlink(options_.stateDir / ("." + options_.portName + ".unplugged"), link, ignored);
        return true;
    }

    bool plugIn(std::string* error) {
        if (pty_) {
            if (error) *error = "the port is already plugged in";
            return false;
        }
        auto pty = PseudoTerminal::create(options_.slavePermissions, error);
        if (!pty) return false;
        if (!pty->publish(options_.stateDir / options_.portName, error)) return false;
        pty_ = std::move(pty);
        resetDevice();
        std::lock_guard lock(mutex_);
        slavePath_ = pty_->slavePath();
        linkPath_ = pty_->linkPath();
        return true;
    }

    bool unplugNow() {
        if (!pty_) return false;
        readAvailable();  // what the host sent before the plug was pulled
        if (hostHolds_) hostLetGo();
        holders_ = 0;
        pty_.reset();  // removes the link, closes the master: holders see a hang-up
        resetDevice();
        std::lock_guard lock(mutex_);
        held_ = false;
        slavePath_.clear();
        changed_.notify_all();
        return true;
    }

    void resetDevice() {
        ackOutstanding_ = false;
        ackDue_.reset();
        periodicDue_.reset();
        recordWrites_.clear();
        sessionGetsRecord_ = false;
    }

    [[nodiscard]] bool recordDue() const {
        std::lock_guard lock(mutex_);
        return options_.performance && !performanceSent_ && packets_.size() >= options_.performance->afterPackets;
    }

    void applySettings(const Settings& wanted) {
        const bool modeChanged = wanted.mode != applied_.mode;
        applied_ = wanted;
        if (!modeChanged) return;
        ackDue_.reset();
        periodicDue_.reset();
        if (hostHolds_ && !sessionGetsRecord_) scheduleFirstAck(Clock::now());
    }

    void scheduleFirstAck(Clock::time_point now) {
        // A paced line is still busy with the last packet when a host closes
        // and reopens at once (the image player does so for every row): the
        // first ACK of the new session waits for that packet as well.
        const auto due = std::max(now, lineBusyUntil_) + applied_.delay + ackLineTime(0);
        if (applied_.mode == AckMode::handshake && !ackOutstanding_) ackDue_ = due;
        if (applied_.mode == AckMode::periodic) periodicDue_ = due;
    }

    // Line time of an ACK (with its noise) preceded by `packetBytes` bytes.
    [[nodiscard]] Clock::duration ackLineTime(std::size_t packetBytes) const {
        return std::chrono::duration_cast<Clock::duration>(
            lineTime(packetBytes + applied_.noise.size() + 1, options_.lineBaud));
    }

    // Follows the slave's opens, writes and closes in the order they happened.
    // Bytes are read only at a write event, so each packet is counted within
    // the open that wrote it (a host that reopens at once and answers an ACK
    // left waiting in the port writes before the device has looked again).
    void sample() {
        const std::vector<std::uint32_t> events = takeEvents();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::uint32_t mask = events[i];
            if ((mask & IN_Q_OVERFLOW) != 0) resynchroniseHolders();
            if ((mask & IN_OPEN) != 0 && holders_++ == 0) hostOpened();
            if ((mask & IN_MODIFY) != 0) {
                // With a later open's write still to come, take only this
                // write's packet; the rest belongs to that open.
                if (laterOpenWrites(events, i)) {
                    readOnePacket();
                } else {
                    readAvailable();
                }
            }
            if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && holders_ > 0) hostClosedOne(events, i);
        }
        takeUnannouncedBytes();
    }

    // inotify drops an event that is identical to the one queued just before
    // it, so two opens (or two closes) in a row may arrive as one: a second
    // program whose open the lock refuses while the first holds the port is
    // exactly that. Once no later open of this batch is to come, the master's
    // hang-up state says whether anyone still holds the port.
    void hostClosedOne(const std::vector<std::uint32_t>& events, std::size_t index) {
        --holders_;
        if (!laterOpen(events, index)) {
            const bool heldNow = slaveHeld();
            if (heldNow && holders_ == 0) holders_ = 1;
            if (!heldNow) holders_ = 0;
        }
        if (holders_ == 0) hostLetGo();
    }

    static bool laterOpen(const std::vector<std::uint32_t>& events, std::size_t index) {
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(index) + 1, events.end(),
                           [](std::uint32_t mask) { return (mask & IN_OPEN) != 0; });
    }

    // No hang-up on the master: some host has the slave open.
    [[nodiscard]] bool slaveHeld() const {
        pollfd entry{pty_->masterFd(), POLLIN, 0};
        return ::poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0;
    }

    // Bytes no write event announces: the slave's echo while a host has not
    // yet made the line raw (the kernel writes it, not the host). Bytes a host
    // writes are announced within microseconds, so what has waited a few
    // milliseconds without an event is read as it stands.
    void takeUnannouncedBytes() {
        pollfd entry{pty_->masterFd(), POLLIN, 0};
        const bool waiting = hostHolds_ && ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
        if (!waiting) {
            unannouncedSince_.reset();
            return;
        }
        const auto now = Clock::now();
        if (!unannouncedSince_) {
            unannouncedSince_ = now;
        } else if (now - *unannouncedSince_ >= kUnannouncedGrace) {
            readAvailable();
            unannouncedSince_.reset();
        }
    }

    std::vector<std::uint32_t> takeEvents() {
        std::vector<std::uint32_t> events;
        alignas(inotify_event) std::array<char, 4096> buffer{};
        while (true) {
            const ssize_t count = ::read(pty_->watchFd(), buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return events;
            for (std::size_t at = 0; at < static_cast<std::size_t>(count);) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + at, sizeof event);
                at += sizeof event + event.len;
                events.push_back(event.mask);
            }
        }
    }

    static bool laterOpenWrites(const std::vector<std::uint32_t>& events, std::size_t index) {
        bool newOpen = false;
        for (std::size_t i = index + 1; i < events.size(); ++i) {
            if ((events[i] & IN_OPEN) != 0) newOpen = true;
            if (newOpen && (events[i] & IN_MODIFY) != 0) return true;
        }
        return false;
    }

    // Events were lost: the master's hang-up state says whether anyone holds it.
    void resynchroniseHolders() {
        pollfd entry{pty_->masterFd(), POLLIN, 0};
        if (::poll(&entry, 1, 0) < 0) return;
        const bool heldNow = (entry.revents & POLLHUP) == 0;
        holders_ = heldNow ? 1 : 0;
        if (heldNow && !hostHolds_) hostOpened();
        if (!heldNow && hostHolds_) {
            readAvailable();
            hostLetGo();
        }
    }

    void readAvailable() { readUpTo(std::numeric_limits<std::size_t>::max()); }

    // Up to the end of the packet being received (a host writes a packet whole).
    void readOnePacket() { readUpTo(kRowPacketSize - receiver_.pendingBytes()); }

    void readUpTo(std::size_t limit) {
        std::array<std::uint8_t, 512> buffer{};
        while (limit > 0) {
            const ssize_t count = ::read(pty_->masterFd(), buffer.data(), std::min(buffer.size(), limit));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;  // EAGAIN: all read; EIO: the host has closed
            limit -= static_cast<std::size_t>(count);
            const auto arrivedAt = Clock::now();
            lastByteAt_ = arrivedAt;
            const FaultCounts before = receiver_.faults();
            const auto completed = receiver_.feed(std::span(buffer.data(), static_cast<std::size_t>(count)));
            reportFaults(before);
            for (const auto& bytes : completed) packetArrived(bytes, arrivedAt);
        }
    }

    void reportFaults(const FaultCounts& before) {
        const FaultCounts after = receiver_.faults();
        if (after == before) return;
        {
            std::lock_guard lock(mutex_);
            faults_ = after;
            changed_.notify_all();
        }
        if (options_.onFault) options_.onFault(faultLine(before, after));
    }

    void packetArrived(const RowPacketBytes& bytes, Clock::time_point arrivedAt) {
        ReceivedPacket packet;
        packet.row = unpackRow(bytes);
        packet.bytes = bytes;
        packet.ackSentAt = lastAckAt_;
        packet.arrivedAt = arrivedAt;
        {
            std::lock_guard lock(mutex_);
            packet.number = packets_.size() + 1;
            packets_.push_back(packet);
            changed_.notify_all();
        }
        ackOutstanding_ = false;
        lineBusyUntil_ = arrivedAt + std::chrono::duration_cast<Clock::duration>(lineTime(kRowPacketSize, options_.lineBaud));
        if (!recordDue() && applied_.mode == AckMode::handshake && hostHolds_ && !sessionGetsRecord_) {
            ackDue_ = arrivedAt + applied_.delay + ackLineTime(kRowPacketSize);
        }
        if (options_.onPacket) options_.onPacket(packet);
    }

    void hostOpened() {
        hostHolds_ = true;
        {
            std::lock_guard lock(mutex_);
            held_ = true;
            ++opens_;
            changed_.notify_all();
        }
        const auto now = Clock::now();
        openedAt_ = now;
        sessionSettled_ = false;
        sessionGetsRecord_ = false;
        if (recordDue()) {
            scheduleRecord(now);
            return;
        }
        scheduleFirstAck(now);
    }

    void hostLetGo() {
        const FaultCounts before = receiver_.faults();
        receiver_.hostClosed();
        reportFaults(before);
        ackDue_.reset();
        periodicDue_.reset();
        recordWrites_.clear();
        sessionGetsRecord_ = false;
        hostHolds_ = false;
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    void scheduleRecord(Clock::time_point now) {
        const PerformanceReply& reply = *options_.performance;
        const PerformanceRecordBytes record = packPerformance(reply.record);
        std::size_t offset = 0;
        auto due = now;
        for (const std::size_t piece : reply.pieces) {
            if (piece == 0) continue;
            recordWrites_.push_back({due, {record.begin() + static_cast<std::ptrdiff_t>(offset),
                                           record.begin() + static_cast<std::ptrdiff_t>(offset + piece)}});
            offset += piece;
            due += reply.pieceGap;
        }
        if (offset < record.size()) {
            recordWrites_.push_back({due, {record.begin() + static_cast<std::ptrdiff_t>(offset), record.end()}});
        }
        sessionGetsRecord_ = true;
        std::lock_guard lock(mutex_);
        performanceSent_ = true;
    }

    // True once the holder has turned echo off. tcgetattr() on a master
    // reports the slave's settings.
    [[nodiscard]] bool slaveEchoOff() const {
        termios settings{};
        return ::tcgetattr(pty_->masterFd(), &settings) == 0 && (settings.c_lflag & ECHO) == 0;
    }

    [[nodiscard]] bool somethingDue() const {
        return ackDue_ || periodicDue_ || !recordWrites_.empty() || (!sessionGetsRecord_ && repeatDue());
    }

    // See kSettleLimit. Returns false while the first byte must wait.
    bool lineSettled(Clock::time_point now) {
        if (!sessionSettled_ && (slaveEchoOff() || now >= openedAt_ + kSettleLimit)) sessionSettled_ = true;
        return sessionSettled_;
    }

    void runDueActions() {
        if (!hostHolds_) return;
        const auto now = Clock::now();
        if (!lineSettled(now)) return;
        while (!recordWrites_.empty() && recordWrites_.front().due <= now) {
            writeBytes(recordWrites_.front().bytes);
            recordWrites_.pop_front();
        }
        if (recordForAnUnseenOpen() && *recordForAnUnseenOpen() <= now) scheduleRecord(now);
        if (sessionGetsRecord_) return;
        if (ackDue_ && *ackDue_ <= now) {
            ackDue_.reset();
            sendAck();
        }
        if (const auto repeat = repeatDue(); repeat && *repeat <= now) sendAck();
        if (periodicDue_ && *periodicDue_ <= now) {
            sendAck();
            *periodicDue_ += applied_.every;
            if (*periodicDue_ < now) periodicDue_ = now + applied_.every;
        }
    }

    // Under load inotify may hand us a host's close and its next open folded
    // away, so the readout's open after the last packet goes unseen and the
    // port still looks held by the session that sent that packet. A holder
    // that stays quiet that long after the last packet, with no ACK pending,
    // is the readout: when it gets the record.
    [[nodiscard]] std::optional<Clock::time_point> recordForAnUnseenOpen() const {
        if (!hostHolds_ || sessionGetsRecord_ || ackOutstanding_ || ackDue_ || !recordDue()) return std::nullopt;
        return lastByteAt_ + kUnseenOpenGrace;
    }

    // When an unanswered ACK is to be sent again (handshake mode only).
    [[nodiscard]] std::optional<Clock::time_point> repeatDue() const {
        if (applied_.mode != AckMode::handshake || !ackOutstanding_ || ackDue_ || options_.ackRepeat.count() <= 0) {
            return std::nullopt;
        }
        return std::max({lastAckAt_, lastByteAt_, openedAt_}) + options_.ackRepeat;
    }

    bool writeBytes(const std::vector<std::uint8_t>& bytes) {
        // The master is non-blocking: a host that never reads can fill the
        // line, and then bytes are dropped as on a real line with no buffer.
        const ssize_t count = ::write(pty_->masterFd(), bytes.data(), bytes.size());
        return count > 0;
    }

    void sendAck() {
        std::vector<std::uint8_t> bytes = applied_.noise;
        bytes.push_back(kAck);
        if (!writeBytes(bytes)) return;
        lastAckAt_ = Clock::now();
        ackOutstanding_ = true;
        std::lock_guard lock(mutex_);
        ++acks_;
        changed_.notify_all();
    }

    void sleepUntilNextAction() {
        std::optional<Clock::time_point> next;
        const auto consider = [&next](const std::optional<Clock::time_point>& due) {
            if (due && (!next || *due < *next)) next = due;
        };
        consider(ackDue_);
        consider(periodicDue_);
        if (!sessionGetsRecord_) consider(repeatDue());
        if (!recordWrites_.empty()) consider(recordWrites_.front().due);
        consider(recordForAnUnseenOpen());
        if (hostHolds_ && !sessionSettled_ && somethingDue()) consider(Clock::now() + kSettleCheck);
        if (unannouncedSince_) consider(*unannouncedSince_ + kUnannouncedGrace);
        Clock::duration timeout = kLongestSleep;
        if (next) timeout = std::clamp<Clock::duration>(*next - Clock::now(), Clock::duration::zero(), kLongestSleep);
        sleepFor(timeout);
    }

    // Sleeps until `timeout` passes, a request arrives or a host opens,
    // writes or closes the port. ppoll keeps sub-millisecond due times (a
    // paced line's ACK) accurate.
    void sleepFor(Clock::duration timeout) {
        // The master only while a holder might send unannounced bytes: with
        // nobody holding it, it reports a hang-up at once and would spin.
        const bool watchMaster = pty_ && hostHolds_ && !unannouncedSince_;
        std::array<pollfd, 3> entries{{{wakePipe_[0], POLLIN, 0},
                                       {pty_ ? pty_->watchFd() : -1, POLLIN, 0},
                                       {watchMaster ? pty_->masterFd() : -1, POLLIN, 0}}};
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        const timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
        ::ppoll(entries.data(), entries.size(), &wait, nullptr);
        std::array<char, 64> drain{};
        while (::read(wakePipe_[0], drain.data(), drain.size()) > 0) {
        }
    }

    SimulatorOptions options_;
    std::mutex& mutex_;
    std::condition_variable& changed_;
    std::array<int, 2> wakePipe_{-1, -1};

    // Owned by the worker thread (and by start() before the thread runs).
    std::optional<PortEntry> portEntry_;  // outlives pty_: put back after the link is gone
    std::optional<PseudoTerminal> pty_;
    PacketReceiver receiver_;
    Settings applied_;
    bool hostHolds_ = false;
    std::size_t holders_ = 0;  // open files of the slave
    std::optional<Clock::time_point> unannouncedSince_;
    bool sessionSettled_ = false;  // the holder has made the line raw (or had its time)
    bool ackOutstanding_ = false;
    bool sessionGetsRecord_ = false;
    std::optional<Clock::time_point> ackDue_;
    Clock::time_point lineBusyUntil_{};  // when a paced line has carried the last packet
    std::optional<Clock::time_point> periodicDue_;
    std::deque<TimedWrite> recordWrites_;
    Clock::time_point lastAckAt_{};
    Clock::time_point lastByteAt_{};
    Clock::time_point openedAt_{};
};

DisplaySimulator::DisplaySimulator(SimulatorOptions options)
    : worker_(std::make_unique<Worker>(std::move(options), mutex_, changed_)) {}

std::unique_ptr<DisplaySimulator> DisplaySimulator::start(SimulatorOptions options, std::string* error) {
    std::unique_ptr<DisplaySimulator> simulator(new DisplaySimulator(std::move(options)));
    if (!simulator->worker_->prepare(error)) return nullptr;
    simulator->thread_ = std::thread([worker = simulator->worker_.get()] { worker->run(); });
    return simulator;
}

DisplaySimulator::~DisplaySimulator() {
    {
        std::lock_guard lock(mutex_);
        worker_->stopRequested_ = true;
        worker_->wake();
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<ReceivedPacket> DisplaySimulator::packets() const {
    std::lock_guard lock(mutex_);
    return worker_->packets_;
}

std::size_t DisplaySimulator::packetCount() const {
    std::lock_guard lock(mutex_);
    return worker_->packets_.size();
}

bool DisplaySimulator::waitForPackets(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return worker_->packets_.size() >= count; });
}

FaultCounts DisplaySimulator::faults() const {
    std::lock_guard lock(mutex_);
    return worker_->faults_;
}

bool DisplaySimulator::hostHoldsPort() const {
    std::lock_guard lock(mutex_);
    return worker_->held_;
}

std::size_t DisplaySimulator::openCount() const {
    std::lock_guard lock(mutex_);
    return worker_->opens_;
}

std::size_t DisplaySimulator::acksSent() const {
    std::lock_guard lock(mutex_);
    return worker_->acks_;
}

bool DisplaySimulator::performanceSent() const {
    std::lock_guard lock(mutex_);
    return worker_->performanceSent_;
}

void DisplaySimulator::setAckMode(AckMode mode) {
    std::lock_guard lock(mutex_);
    worker_->settings_.mode = mode;
    worker_->wake();
}

void DisplaySimulator::setAckDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    worker_->settings_.delay = delay;
    worker_->wake();
}

void DisplaySimulator::setAckEvery(std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    worker_->settings_.every = every;
    worker_->wake();
}

void DisplaySimulator::setNoise(std::vector<std::uint8_t> noise) {
    std::lock_guard lock(mutex_);
    worker_->settings_.noise = std::move(noise);
    worker_->wake();
}

bool DisplaySimulator::unplug() {
    std::unique_lock lock(mutex_);
    const std::size_t ticket = worker_->requestsDone_ + 1;
    worker_->request_ = Worker::Request::unplug;
    worker_->wake();
    changed_.wait(lock, [&] { return worker_->requestsDone_ >= ticket; });
    return worker_->requestOk_;
}

bool DisplaySimulator::replug(std::string* error) {
    std::unique_lock lock(mutex_);
    const std::size_t ticket = worker_->requestsDone_ + 1;
    worker_->request_ = Worker::Request::replug;
    worker_->wake();
    changed_.wait(lock, [&] { return worker_->requestsDone_ >= ticket; });
    if (!worker_->requestOk_ && error) *error = worker_->requestError_;
    return worker_->requestOk_;
}

std::filesystem::path DisplaySimulator::slavePath() const {
    std::lock_guard lock(mutex_);
    return worker_->slavePath_;
}

std::filesystem::path DisplaySimulator::linkPath() const {
    std::lock_guard lock(mutex_);
    return worker_->linkPath_;
}

}  // namespace display_sim
