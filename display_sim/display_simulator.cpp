#include "display_sim/display_simulator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "platform/state_dir.h"
#include "display_sim/device_port.h"
#include "display_sim/packet_log.h"
#include "display_sim/port_entry.h"
#include "display_sim/wake_pipe.h"

namespace display_sim {
namespace {

using Clock = DeviceClock;
using std::chrono::milliseconds;

// Longest sleep while nothing is due (a host event or a request wakes the
// worker earlier anyway).
constexpr milliseconds kLongestSleep{100};
// How often the worker looks whether a new holder has made the line raw while
// a write waits for it (nothing wakes it when that happens). A host does so
// within microseconds of its open, and an ACK that leaves at once finds it
// still running rather than asleep in its read (on a virtual machine a wake-up
// costs tens to hundreds of microseconds of handshake latency), so the worker
// looks without sleeping for a short while after the open, then less and less
// often: a host that keeps the line cooked costs a few milliseconds of one
// core, not its whole settle limit.
constexpr milliseconds kEagerSettleWindow{2};
constexpr std::chrono::microseconds kFirstSettleCheck{10};
constexpr milliseconds kLastSettleCheck{1};

Clock::duration settleCheckAfter(Clock::duration sinceOpen) {
    if (sinceOpen < kEagerSettleWindow) return Clock::duration::zero();
    return std::clamp<Clock::duration>(sinceOpen / 8, kFirstSettleCheck, kLastSettleCheck);
}

AckSettings settingsOf(const SimulatorOptions& options) {
    return {options.ackMode, options.ackDelay, options.ackEvery, options.noise};
}

DeviceConfig deviceConfigOf(const SimulatorOptions& options) {
    return {settingsOf(options), options.ackRepeat, options.lineBaud, options.performance};
}

std::optional<std::string> invalidOptions(const SimulatorOptions& options) {
    if (options.portName.empty() || options.portName.find('/') != std::string::npos) {
        return "the port name must be a plain name such as COM3";
    }
    if (options.performance) {
        const auto& pieces = options.performance->pieces;
        if (std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}) > common::kPerformanceRecordSize) {
            return "the performance record pieces add up to more than 8 bytes";
        }
    }
    return std::nullopt;
}

}  // namespace

// What passes between the API's threads and the worker: requests and
// settings one way, what the device did the other. Everything here is guarded
// by this object's own lock; the worker's own state is not in here.
class DisplaySimulator::Exchange {
public:
    enum class Request { unplug, replug };
    struct Mail {
        bool stop = false;
        std::optional<Request> request;
        AckSettings settings;
    };

    Exchange(AckSettings settings, bool keepAllPackets) : settings_(std::move(settings)), log_(keepAllPackets) {}

    bool ready(std::string* error) const {
        if (wakePipe_.valid()) return true;
        if (error) *error = std::string("cannot create a pipe: ") + std::strerror(wakePipe_.error());
        return false;
    }
    [[nodiscard]] int wakeFd() const noexcept { return wakePipe_.readFd(); }
    void drainWakes() const { wakePipe_.drain(); }

    // ---- the API's side ----
    template <typename Change>
    void changeSettings(Change&& change) {
        std::lock_guard lock(mutex_);
        change(settings_);
        wakePipe_.wake();
    }

    // Waits until the worker has carried the request out.
    bool request(Request request, std::string* error) {
        std::unique_lock lock(mutex_);
        const std::size_t ticket = requestsDone_ + 1;
        request_ = request;
        wakePipe_.wake();
        changed_.wait(lock, [&] { return requestsDone_ >= ticket; });
        if (!requestOk_ && error) *error = requestError_;
        return requestOk_;
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        wakePipe_.wake();
    }

    [[nodiscard]] std::vector<ReceivedPacket> packets() const {
        std::lock_guard lock(mutex_);
        return log_.kept();
    }
    [[nodiscard]] std::size_t packetCount() const {
        std::lock_guard lock(mutex_);
        return log_.total();
    }
    bool waitForPackets(std::size_t count, milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return log_.total() >= count; });
    }
    [[nodiscard]] DeviceCounts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    [[nodiscard]] std::filesystem::path slavePath() const {
        std::lock_guard lock(mutex_);
        return slavePath_;
    }
    [[nodiscard]] std::filesystem::path linkPath() const {
        std::lock_guard lock(mutex_);
        return linkPath_;
    }

    // ---- the worker's side ----
    Mail takeMail() {
        std::lock_guard lock(mutex_);
        Mail mail{stopRequested_, request_, settings_};
        request_.reset();
        return mail;
    }

    void requestDone(bool ok, std::string error) {
        std::lock_guard lock(mutex_);
        requestOk_ = ok;
        requestError_ = std::move(error);
        ++requestsDone_;
        changed_.notify_all();
    }

    void publish(const DeviceCounts& counts) {
        std::lock_guard lock(mutex_);
        if (counts == counts_) return;
        counts_ = counts;
        changed_.notify_all();
    }

    void record(const std::vector<ReceivedPacket>& packets, const DeviceCounts& counts) {
        std::lock_guard lock(mutex_);
        for (const auto& packet : packets) log_.add(packet);
        counts_ = counts;
        changed_.notify_all();
    }

    // The link stays what it was while unplugged (empty slave).
    void publishPort(const std::filesystem::path& slave, const std::filesystem::path& link) {
        std::lock_guard lock(mutex_);
        slavePath_ = slave;
        if (!link.empty()) linkPath_ = link;
    }

private:
    WakePipe wakePipe_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    AckSettings settings_;
    bool stopRequested_ = false;
    std::optional<Request> request_;
    std::size_t requestsDone_ = 0;
    bool requestOk_ = false;
    std::string requestError_;
    PacketLog log_;
    DeviceCounts counts_;
    std::filesystem::path slavePath_;
    std::filesystem::path linkPath_;
};

// The worker thread: the device model and the port, owned by this thread
// alone (and by start() before the thread runs).
class DisplaySimulator::Worker {
public:
    Worker(SimulatorOptions options, Exchange& exchange)
        : options_(std::move(options)),
          exchange_(exchange),
          device_(deviceConfigOf(options_)),
          port_(options_.stateDir, options_.portName, options_.slavePermissions) {}

    // The first plug-in claims the operator's entry; it is put back after
    // the simulator's own link is gone.
    bool plugIn(std::string* error) {
        if (!portEntry_) {
            portEntry_ = PortEntry::claim(options_.stateDir / options_.portName, options_.replaceAnyEntry, error);
            if (!portEntry_) return false;
        }
        const bool ok = port_.plugIn(device_, error);
        exchange_.publishPort(port_.slavePath(), port_.linkPath());
        return ok;
    }

    void run() {
        const auto handle = [this](Arrival arrival) { handleArrival(std::move(arrival)); };
        const auto write = [this](std::span<const std::uint8_t> bytes) { return port_.write(bytes); };
        while (true) {
            const Exchange::Mail mail = exchange_.takeMail();
            if (mail.stop) break;
            if (mail.request) serve(*mail.request, handle);
            if (mail.settings != device_.settings()) device_.changeSettings(mail.settings, Clock::now());
            if (port_.pluggedIn()) {
                port_.sample(device_, handle);
                const auto now = Clock::now();
                if (device_.awaitingRawLine(now) && port_.echoOff()) device_.lineRaw();
                device_.advance(now, write);
                exchange_.publish(device_.counts());
            }
            sleepUntilNextAction();
        }
        port_.unplugNow(device_, handle);
        exchange_.publish(device_.counts());
    }

private:
    void serve(Exchange::Request request, const DevicePort::ArrivalHandler& handle) {
        std::string error;
        const bool ok = request == Exchange::Request::unplug ? port_.pullThePlug(device_, handle)
                                                             : port_.plugIn(device_, &error);
        exchange_.publishPort(port_.slavePath(), port_.linkPath());
        exchange_.publish(device_.counts());
        exchange_.requestDone(ok, std::move(error));
    }

    void handleArrival(Arrival arrival) {
        exchange_.record(arrival.packets, device_.counts());
        if (!arrival.faultLine.empty() && options_.onFault) options_.onFault(arrival.faultLine);
        if (!options_.onPacket) return;
        for (const auto& packet : arrival.packets) options_.onPacket(packet);
    }

    void sleepUntilNextAction() {
        const auto now = Clock::now();
        auto until = now + kLongestSleep;
        const auto consider = [&until](const std::optional<Clock::time_point>& due) {
            if (due && *due < until) until = *due;
        };
        consider(device_.nextDue(now));
        consider(port_.unannouncedDue());
        if (device_.awaitingRawLine(now)) consider(now + settleCheckAfter(now - device_.openedAt()));
        port_.wait(until, exchange_.wakeFd(), device_);
        exchange_.drainWakes();
    }

    SimulatorOptions options_;
    Exchange& exchange_;
    std::optional<PortEntry> portEntry_;  // outlives port_: put back after the link is gone
    DeviceModel device_;
    DevicePort port_;
};

DisplaySimulator::DisplaySimulator() = default;

std::unique_ptr<DisplaySimulator> DisplaySimulator::start(SimulatorOptions options, std::string* error) {
    if (options.stateDir.empty()) options.stateDir = platform::stateDirectory();
    if (const auto problem = invalidOptions(options)) {
        if (error) *error = *problem;
        return nullptr;
    }
    std::unique_ptr<DisplaySimulator> simulator(new DisplaySimulator());
    simulator->exchange_ = std::make_unique<Exchange>(settingsOf(options), options.keepAllPackets);
    if (!simulator->exchange_->ready(error)) return nullptr;
    simulator->worker_ = std::make_unique<Worker>(std::move(options), *simulator->exchange_);
    if (!simulator->worker_->plugIn(error)) return nullptr;
    simulator->thread_ = std::thread([worker = simulator->worker_.get()] { worker->run(); });
    return simulator;
}

DisplaySimulator::~DisplaySimulator() {
    if (thread_.joinable()) {
        exchange_->stop();
        thread_.join();
    }
}

std::vector<ReceivedPacket> DisplaySimulator::packets() const { return exchange_->packets(); }

std::size_t DisplaySimulator::packetCount() const { return exchange_->packetCount(); }

bool DisplaySimulator::waitForPackets(std::size_t count, std::chrono::milliseconds limit) const {
    return exchange_->waitForPackets(count, limit);
}

FaultCounts DisplaySimulator::faults() const { return exchange_->counts().faults; }

bool DisplaySimulator::hostHoldsPort() const { return exchange_->counts().held; }

std::size_t DisplaySimulator::openCount() const { return exchange_->counts().opens; }

std::size_t DisplaySimulator::acksSent() const { return exchange_->counts().acks; }

bool DisplaySimulator::performanceSent() const { return exchange_->counts().performanceSent; }

void DisplaySimulator::setAckMode(AckMode mode) {
    exchange_->changeSettings([mode](AckSettings& settings) { settings.mode = mode; });
}

void DisplaySimulator::setAckDelay(std::chrono::milliseconds delay) {
    exchange_->changeSettings([delay](AckSettings& settings) { settings.delay = delay; });
}

void DisplaySimulator::setAckEvery(std::chrono::milliseconds every) {
    exchange_->changeSettings([every](AckSettings& settings) { settings.every = every; });
}

void DisplaySimulator::setNoise(std::vector<std::uint8_t> noise) {
    exchange_->changeSettings([&noise](AckSettings& settings) { settings.noise = std::move(noise); });
}

bool DisplaySimulator::unplug() { return exchange_->request(Exchange::Request::unplug, nullptr); }

bool DisplaySimulator::replug(std::string* error) { return exchange_->request(Exchange::Request::replug, error); }

std::filesystem::path DisplaySimulator::slavePath() const { return exchange_->slavePath(); }

std::filesystem::path DisplaySimulator::linkPath() const { return exchange_->linkPath(); }

}  // namespace display_sim
