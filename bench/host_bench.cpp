// host_bench: the real bitmap_player and midi_bridge against the display
// simulator on a pseudo-terminal, measured in one run and printed as a table
// of figure, value, target and PASS/MISS.
//
// How this works
// - The simulator runs in this process (display_sim_core); the programs run as
//   child processes against a private state directory, so nothing here touches
//   /var/lib/tessaline or a real serial port.
// - Handshake latency comes from the simulator's own per-packet timestamps:
//   the moment it wrote the ACK and the moment the packet's last byte arrived.
// - Throughput counts the packets a device that ACKs at once (InstantDevice)
//   received in a timed window. The reference loop, a child process like the
//   player, does only what every row must do: read the mode file, look for the
//   user pattern file, open the port exclusively and raw, read the ACK, write
//   56 bytes, let them leave, close.
// - Line pace at 115200 baud: the simulator's worker is held after each packet
//   until the packet and the next ACK would have crossed the line (57 bytes at
//   10 bits each), and sends that ACK then. It is held in the packet hook
//   rather than through the simulator's own pace (lineBaud), because that
//   pace drops the pending ACK when the host closes the port, and the host's
//   next open then gets an ACK at once: a player that reopens the port for
//   every row would run at many times the line's rate.
// - CPU while waiting: the run time of all the program's threads (from
//   /proc/<pid>/task/*/schedstat) over a window of a few seconds.
// - MIDI: Note On bytes go into the bridge's midi0 FIFO; "arrived" is the
//   moment its table line was read from the bridge's stdout pipe.
// - Peak memory: VmHWM from /proc/<pid>/status just before stopping.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bridge_floor.h"
#include "bench/callback_harness.h"
#include "bench/instant_device.h"
#include "bench/instant_turns.h"
#include "common/row_packet.h"
#include "midi_bridge/midi_monitor.h"
#include "devices/midi_in.h"
#include "devices/serial.h"
#include "tests/support/bmp_builder.h"
#include "display_sim/display_simulator.h"
#include "display_sim/line_pace.h"

#ifndef BENCH_BITMAP_PLAYER_PATH
#define BENCH_BITMAP_PLAYER_PATH ""
#endif
#ifndef BENCH_MIDI_BRIDGE_PATH
#define BENCH_MIDI_BRIDGE_PATH ""
#endif

namespace {

using bench::Clock;
using bench::Program;
using bench::ScratchDir;
using bench::Summary;
using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace fs = std::filesystem;

constexpr std::uint32_t kLineBaud = 115200;
constexpr double kLineRowsPerSecond =
    static_cast<double>(kLineBaud) / static_cast<double>((kRowPacketSize + 1) * display_sim::kBitsPerByte);
constexpr int kBitmapHeight = 32;
// The player prints six lines a row; its pipe is drained in batches so that
// the benchmark's reader does not compete with it six times a row.
constexpr milliseconds kPlayerDrainPause{10};

// Lengths of the measuring windows; long enough for stable figures, short
// enough that the whole run stays around a minute and a half.
struct Windows {
    milliseconds warmUp{500};
    milliseconds throughput{3000};
    milliseconds waiting{5000};
    milliseconds bridgeRun{10000};
    milliseconds quiet{1200};  // no packet for this long: the device is taken as silent
    milliseconds limit{20000};  // bound of every wait for a state
};
const Windows kWindows;

double secondsOf(Clock::duration span) { return duration<double>(span).count(); }
double microsOf(Clock::duration span) { return duration<double, std::micro>(span).count(); }

[[noreturn]] void giveUp(const std::string& why) {
    std::fprintf(stderr, "host_bench: %s\n", why.c_str());
    std::exit(2);
}

// The program to run: the one this benchmark was built with, unless the
// environment names another (to compare two builds under the same load).
std::string programPath(const char* variable, const char* built) {
    const char* chosen = std::getenv(variable);
    return chosen != nullptr && *chosen != '\0' ? chosen : built;
}
std::string playerPath() { return programPath("BENCH_BITMAP_PLAYER", BENCH_BITMAP_PLAYER_PATH); }
std::string bridgePath() { return programPath("BENCH_MIDI_BRIDGE", BENCH_MIDI_BRIDGE_PATH); }
// This program, which also runs the reference loops as child processes.
std::string thisBenchmark() { return fs::read_symlink("/proc/self/exe").string(); }

// ---------------------------------------------------------------- results

struct Figure {
    std::string name;
    std::string value;
    std::string target;    // empty: shown for information
    std::optional<bool> pass;
};

std::string fixed(double value, int decimals) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

class Report {
public:
    void info(std::string name, std::string value) { figures_.push_back({std::move(name), std::move(value), {}, {}}); }
    void atMost(std::string name, double value, double limit, const std::string& unit, int decimals) {
        figures_.push_back({std::move(name), fixed(value, decimals) + " " + unit,
                            "<= " + fixed(limit, decimals) + " " + unit, value <= limit});
    }
    void atLeast(std::string name, double value, double limit, const std::string& unit, int decimals) {
        figures_.push_back({std::move(name), fixed(value, decimals) + " " + unit,
                            ">= " + fixed(limit, decimals) + " " + unit, value >= limit});
    }
    void check(std::string name, std::string value, std::string target, bool pass) {
        figures_.push_back({std::move(name), std::move(value), std::move(target), pass});
    }

    // Prints the table; returns true when no figure missed its target.
    bool print() const {
        std::size_t nameWidth = 6;
        std::size_t valueWidth = 5;
        std::size_t targetWidth = 6;
        for (const Figure& f : figures_) {
            nameWidth = std::max(nameWidth, f.name.size());
            valueWidth = std::max(valueWidth, f.value.size());
            targetWidth = std::max(targetWidth, f.target.size());
        }
        const auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
            std::printf("%-*s | %*s | %-*s | %s\n", static_cast<int>(nameWidth), a.c_str(),
                        static_cast<int>(valueWidth), b.c_str(), static_cast<int>(targetWidth), c.c_str(),
                        d.c_str());
        };
        row("figure", "value", "target", "result");
        row(std::string(nameWidth, '-'), std::string(valueWidth, '-'), std::string(targetWidth, '-'), "------");
        bool allPass = true;
        for (const Figure& f : figures_) {
            row(f.name, f.value, f.target, f.pass ? (*f.pass ? "PASS" : "MISS") : "");
            if (f.pass && !*f.pass) allPass = false;
        }
        return allPass;
    }

private:
    std::vector<Figure> figures_;
};

// ---------------------------------------------------------------- set-up

std::string configText() {
    std::string text;
    for (std::size_t c = 0; c < kColumns; ++c) text += std::to_string(1000 + 50 * c) + "\n";
    return text;
}

// A 24 x kBitmapHeight one-bit bitmap in the classic layout (pixels at 62), a diagonal stripe.
std::string bitmapBytes() {
    bmptest::BmpSpec shape;
    shape.width = static_cast<std::int32_t>(kColumns);
    shape.height = kBitmapHeight;
    shape.palette = bmptest::PaletteOrder::blackFirst;
    for (int top = 0; top < kBitmapHeight; ++top) {
        std::string row(kColumns, '.');
        row[static_cast<std::size_t>((kBitmapHeight - 1 - top) % 24)] = '#';
        shape.picture.push_back(row);
    }
    const std::vector<std::uint8_t> bytes = bmptest::buildBmp(shape);
    return std::string(bytes.begin(), bytes.end());
}

struct Stage {
    ScratchDir dir;
    std::unique_ptr<display_sim::DisplaySimulator> simulator;

    [[nodiscard]] std::map<std::string, std::string> env() const { return {{"TESSALINE_DIR", dir.path().string()}}; }
    [[nodiscard]] fs::path port() const { return dir.path() / "COM3"; }
    void setMode(std::string_view mode) const {
        if (!dir.writeFile("mode.txt", mode)) giveUp("cannot write the mode file");
    }
};

std::unique_ptr<Stage> makeStage(display_sim::AckMode mode, milliseconds ackDelay,
                                 std::function<void(const display_sim::ReceivedPacket&)> onPacket = {}) {
    auto stage = std::make_unique<Stage>();
    if (stage->dir.path().empty()) giveUp("cannot make a scratch directory");
    display_sim::SimulatorOptions options;
    options.stateDir = stage->dir.path();
    options.portName = "COM3";
    options.ackMode = mode;
    options.ackDelay = ackDelay;
    options.onPacket = std::move(onPacket);
    options.keepAllPackets = true;  // the figures are taken from the whole window
    std::string error;
    stage->simulator = display_sim::DisplaySimulator::start(std::move(options), &error);
    if (!stage->simulator) giveUp("cannot start the simulator: " + error);
    return stage;
}

std::unique_ptr<Program> startPlayer(const Stage& stage) {
    if (!stage.dir.writeFile("config.txt", configText()) || !stage.dir.writeFile("picture.bmp", bitmapBytes())) {
        giveUp("cannot write the player's input files");
    }
    std::string error;
    auto player = Program::start({playerPath(), "-c" + (stage.dir.path() / "config.txt").string(),
                                  "-b" + (stage.dir.path() / "picture.bmp").string(), "-pCOM3"},
                                 stage.env(), {"Waiting for Mode 0", "Trying Hard!", "Waiting for ACK"}, {},
                                 kPlayerDrainPause, &error);
    if (!player) giveUp(error);
    return player;
}

// ---------------------------------------------------------------- measuring

struct Window {
    std::size_t packets = 0;
    double seconds = 0;
    [[nodiscard]] double rate() const { return seconds > 0 ? static_cast<double>(packets) / seconds : 0; }
};

// Packets the simulator receives during `length`, after `warmUp`.
Window countPackets(const display_sim::DisplaySimulator& simulator, milliseconds warmUp, milliseconds length,
                    Clock::time_point* from = nullptr, Clock::time_point* to = nullptr) {
    std::this_thread::sleep_for(warmUp);
    const std::size_t first = simulator.packetCount();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(length);
    const std::size_t last = simulator.packetCount();
    const auto end = Clock::now();
    if (from != nullptr) *from = begin;
    if (to != nullptr) *to = end;
    return {last - first, secondsOf(end - begin)};
}

// ACK written -> last packet byte received, in microseconds, for packets that arrived in [from, to].
std::vector<double> handshakeMicros(const display_sim::DisplaySimulator& simulator, Clock::time_point from,
                                    Clock::time_point to) {
    std::vector<double> micros;
    for (const auto& packet : simulator.packets()) {
        if (packet.ackSentAt == Clock::time_point{} || packet.arrivedAt < from || packet.arrivedAt > to) continue;
        micros.push_back(microsOf(packet.arrivedAt - packet.ackSentAt));
    }
    return micros;
}

// Share of one core each program used over the same `length`, in percent.
std::vector<double> cpuPercents(const std::vector<const Program*>& programs, milliseconds length) {
    std::vector<std::optional<std::uint64_t>> before;
    for (const Program* program : programs) before.push_back(program->cpuNanos());
    const auto begin = Clock::now();
    std::this_thread::sleep_for(length);
    const double elapsed = secondsOf(Clock::now() - begin);
    std::vector<double> percents;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const auto after = programs[i]->cpuNanos();
        if (!before[i] || !after) giveUp("a program ended while its CPU time was measured");
        percents.push_back(100.0 * static_cast<double>(*after - *before[i]) / 1e9 / elapsed);
    }
    return percents;
}

double cpuPercent(const Program& program, milliseconds length) { return cpuPercents({&program}, length).front(); }

// Waits until the simulator has received no packet for kWindows.quiet.
void waitUntilNoPackets(const display_sim::DisplaySimulator& simulator) {
    const auto deadline = Clock::now() + kWindows.limit;
    std::size_t seen = simulator.packetCount();
    auto since = Clock::now();
    while (Clock::now() - since < kWindows.quiet) {
        if (Clock::now() > deadline) giveUp("the device was meant to be silent, yet packets keep arriving");
        std::this_thread::sleep_for(milliseconds(20));
        if (const std::size_t now = simulator.packetCount(); now != seen) {
            seen = now;
            since = Clock::now();
        }
    }
}

void waitFor(const std::function<bool()>& condition, const std::string& what) {
    const auto deadline = Clock::now() + kWindows.limit;
    while (!condition()) {
        if (Clock::now() > deadline) giveUp("timed out waiting for " + what);
        std::this_thread::sleep_for(milliseconds(2));
    }
}

void addLatency(Report& report, const std::string& who, const Summary& s) {
    report.atMost("handshake latency, " + who + ", median", s.median, 100, "us", 1);
    report.atMost("handshake latency, " + who + ", 99th percentile", s.p99, 1000, "us", 1);
    report.info("handshake latency, " + who + ", min / p10 / max (" + std::to_string(s.count) + " packets)",
                fixed(s.min, 1) + " / " + fixed(s.p10, 1) + " / " + fixed(s.max, 1) + " us");
}

void addPeakMemory(Report& report, const std::string& who, unsigned long kib) {
    report.atMost("peak resident memory, " + who, static_cast<double>(kib) / 1024.0, 10.0, "MiB", 2);
}

// ---------------------------------------------------------------- reference loop

// One row's unavoidable work, the way the player must do it, and nothing else.
// Returns false when the port cannot be used.
void readModeFileOnce(const fs::path& modeFile) {
    std::array<char, 32> text{};
    if (const int mode = ::open(modeFile.c_str(), O_RDONLY | O_CLOEXEC); mode >= 0) {
        [[maybe_unused]] const auto ignored = ::read(mode, text.data(), text.size());
        ::close(mode);
    }
}

bool referenceRow(const fs::path& modeFile, const fs::path& userFile, const fs::path& port,
                  const RowPacketBytes& packet) {
    readModeFileOnce(modeFile);
    if (::access(userFile.c_str(), F_OK) == 0) return false;  // never pending here

    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCEXCL) == 0;
    termios settings{};
    if (ok && ::tcgetattr(fd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ok = ::tcsetattr(fd, TCSANOW, &settings) == 0 && ::fcntl(fd, F_SETFL, O_RDWR) == 0;
    }
    for (bool acked = false; ok && !acked;) {
        pollfd watch{fd, POLLIN, 0};
        std::uint8_t byte = 0;
        ok = ::poll(&watch, 1, 500) >= 0 && ((watch.revents & POLLIN) == 0 || ::read(fd, &byte, 1) == 1);
        acked = byte == kAck;
    }
    if (ok) ok = ::write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    // A close lets the packet leave first, as closing a serial port does.
    for (int queued = 1; ok && ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0;) std::this_thread::yield();
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return ok;
}

// The reference loop itself, in a process of its own (host_bench
// --reference-loop DIR [lines]): it runs until it is stopped. With "lines" it
// also prints the six lines the player prints for every row, one write each,
// to show what the specified output costs.
[[noreturn]] void referenceLoopProcess(const fs::path& dir, bool withLines) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rowData row;
    row.magic = kRowMagic;
    row.command = kPlayerCommand;
    row.argument = kPlayerArgument;
    row.onTimes.fill(20);
    const RowPacketBytes packet = packRow(row);
    const fs::path mode = dir / "mode.txt";
    const fs::path user = dir / "user.txt";
    const fs::path port = dir / "COM3";
    for (;;) {
        if (withLines) {
            std::fputs("202020202020202020202020202020202020202020202020\n", stdout);
            std::fputs("Processing user image\n", stdout);
            std::fputs("Open Thing\n", stdout);
            std::fputs("Waiting for ACK\n", stdout);
        }
        if (!referenceRow(mode, user, port, packet)) giveUp("the reference loop cannot use the port");
        if (withLines) {
            std::printf("ACK Received: Writing %d bytes.\n", 56);
            std::fputs("Close Thing\n", stdout);
        }
    }
}

// The least a wait for mode 0 can cost (host_bench --mode-poll-loop DIR): read
// the mode file, sleep 10 ms, again, until stopped.
[[noreturn]] void modePollLoopProcess(const fs::path& dir) {
    const fs::path mode = dir / "mode.txt";
    for (;;) {
        readModeFileOnce(mode);
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// The least a wait for a busy port can cost (host_bench --busy-port-loop DIR):
// every 10 ms an attempt to take DIR/COM3 (open, flock, close), until stopped.
[[noreturn]] void busyPortLoopProcess(const fs::path& dir) {
    const fs::path port = dir / "COM3";
    for (;;) {
        if (const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) giveUp("the busy-port loop took the port meant to be held");
            ::close(fd);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Rows per second that `program` (the player or the reference loop, a child
// process each) reaches with a device that ACKs at once.
double instantRate(const std::vector<std::string>& program, milliseconds window) {
    ScratchDir dir;
    if (dir.path().empty()) giveUp("cannot make a scratch directory");
    if (!dir.writeFile("mode.txt", "0") || !dir.writeFile("config.txt", configText()) ||
        !dir.writeFile("picture.bmp", bitmapBytes())) {
        giveUp("cannot write the input files");
    }
    std::string error;
    const auto device = bench::InstantDevice::start(dir.path() / "COM3", &error);
    if (!device) giveUp(error);
    std::vector<std::string> argv = program;
    for (std::string& argument : argv) {
        if (const auto at = argument.find("@DIR"); at != std::string::npos) argument.replace(at, 4, dir.path().string());
    }
    auto child = Program::start(argv, {{"TESSALINE_DIR", dir.path().string()}}, {}, {}, kPlayerDrainPause, &error);
    if (!child) giveUp(error);
    waitFor([&] { return device->packetCount() > 0; }, "the first row of " + program.front());
    std::this_thread::sleep_for(milliseconds(300));
    const std::size_t first = device->packetCount();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(window);
    const std::size_t last = device->packetCount();
    const double elapsed = secondsOf(Clock::now() - begin);
    child->stop();
    return static_cast<double>(last - first) / elapsed;
}

// ---------------------------------------------------------------- the image player

struct PlayerFigures {
    double cpuWaitingForMode = 0;
    double cpuModePollFloor = 0;  // a loop doing only the mode wait's reads and sleeps, beside it
    double cpuBusyPortFloor = 0;  // a loop doing only open, flock and close every 10 ms, beside it
    double cpuWaitingForPort = 0;
    double cpuSilentDevice = 0;
    unsigned long peakKiB = 0;
};

// The program's CPU share and, over the same window, that of a floor loop
// (this benchmark run with `floorOption`) doing only the system calls and
// 10 ms sleeps that the waiting state requires.
std::pair<double, double> cpuBesideFloor(const Program& program, const char* floorOption, const Stage& stage) {
    std::string error;
    const auto floor = Program::start({thisBenchmark(), floorOption, stage.dir.path().string()}, stage.env(), {}, {},
                                      {}, &error);
    if (!floor) giveUp(error);
    std::this_thread::sleep_for(kWindows.warmUp);
    const std::vector<double> percents = cpuPercents({&program, floor.get()}, kWindows.waiting);
    return {percents[0], percents[1]};
}

PlayerFigures measurePlayer() {
    PlayerFigures figures;
    auto stage = makeStage(display_sim::AckMode::handshake, milliseconds(0));
    stage->setMode("0");
    auto player = startPlayer(*stage);
    display_sim::DisplaySimulator& simulator = *stage->simulator;
    if (!simulator.waitForPackets(1, kWindows.limit)) giveUp("the player sent no row: " + player->lastErrorLine());

    // Waiting for mode 0.
    stage->setMode("1");
    if (!player->waitForLineCount("Waiting for Mode 0", 1, kWindows.limit)) giveUp("the player never waited for mode 0");
    std::tie(figures.cpuWaitingForMode, figures.cpuModePollFloor) = cpuBesideFloor(*player, "--mode-poll-loop", *stage);

    // Waiting for a port another program holds.
    std::string error;
    auto holder = platform::SerialPort::open(stage->port().string(), &error);
    if (!holder) giveUp("cannot hold the port: " + error);
    stage->setMode("0");
    if (!player->waitForLineCount("Trying Hard!", 1, kWindows.limit)) giveUp("the player never found the port busy");
    std::tie(figures.cpuWaitingForPort, figures.cpuBusyPortFloor) = cpuBesideFloor(*player, "--busy-port-loop", *stage);

    // A silent device.
    simulator.setAckMode(display_sim::AckMode::silent);
    holder.reset();
    const std::size_t waits = player->linesContaining("Waiting for ACK");
    if (!player->waitForLineCount("Waiting for ACK", waits + 1, kWindows.limit)) giveUp("the player never took the port");
    waitUntilNoPackets(simulator);
    figures.cpuSilentDevice = cpuPercent(*player, kWindows.waiting);

    figures.peakKiB = player->peakResidentKiB().value_or(0);
    player->stop();
    return figures;
}

// What one host (the player or the reference loop) did with a device paced as
// the line, pooled over its rounds.
struct PacedRun {
    std::size_t packets = 0;
    double seconds = 0;
    std::vector<double> latencyMicros;  // ACK written -> packet received
    double hostMicros = 0;  // the same, summed over the periods split below
    double simLateMicros = 0;  // ACK written later than the line allowed, summed
    std::size_t periods = 0;
    unsigned long peakKiB = 0;

    [[nodiscard]] double rowsPerSecond() const { return seconds > 0 ? static_cast<double>(packets) / seconds : 0; }
    [[nodiscard]] double meanHostMicros() const { return periods > 0 ? hostMicros / static_cast<double>(periods) : 0; }
    [[nodiscard]] double meanSimLateMicros() const {
        return periods > 0 ? simLateMicros / static_cast<double>(periods) : 0;
    }
};

// A row's period splits into the host's turnaround (ACK -> packet) and the
// device's part (packet -> next ACK: the line time plus whatever the simulator,
// sharing the machine, needed beyond it).
void splitPeriods(const std::vector<display_sim::ReceivedPacket>& packets, Clock::time_point from,
                  Clock::time_point to, PacedRun& run) {
    const double lineMicros = microsOf(display_sim::lineTime(kRowPacketSize + 1, kLineBaud));
    for (std::size_t i = 1; i < packets.size(); ++i) {
        const auto& previous = packets[i - 1];
        const auto& packet = packets[i];
        if (packet.arrivedAt < from || packet.arrivedAt > to || packet.ackSentAt <= previous.arrivedAt) continue;
        run.hostMicros += microsOf(packet.arrivedAt - packet.ackSentAt);
        run.simLateMicros += microsOf(packet.ackSentAt - previous.arrivedAt) - lineMicros;
        ++run.periods;
    }
}

using HostStarter = std::function<std::unique_ptr<Program>(const Stage&)>;

// Holds the next ACK until the packet and the ACK would have crossed the line,
// and then sends it on time, as a device's own clock would: a sleeping thread
// on this virtual machine wakes a hundred microseconds or more late, which
// would count against the host, so the last stretch is spent watching the
// clock instead.
void waitForLineOnTime(Clock::time_point packetArrived) {
    constexpr auto kWatchedStretch = std::chrono::microseconds(400);
    const auto due = packetArrived + display_sim::lineTime(kRowPacketSize + 1, kLineBaud);
    if (due - Clock::now() > kWatchedStretch) std::this_thread::sleep_until(due - kWatchedStretch);
    while (Clock::now() < due) std::this_thread::yield();
}

// One round: a fresh simulator paced as the line, the host started against it,
// one measuring window, added to `run`.
void addPacedRound(const HostStarter& startHost, milliseconds window, PacedRun& run) {
    auto stage = makeStage(display_sim::AckMode::handshake, milliseconds(0),
                           [](const display_sim::ReceivedPacket& p) { waitForLineOnTime(p.arrivedAt); });
    stage->setMode("0");
    auto host = startHost(*stage);
    if (!stage->simulator->waitForPackets(1, kWindows.limit)) giveUp("no row arrived: " + host->lastErrorLine());
    Clock::time_point from;
    Clock::time_point to;
    const Window counted = countPackets(*stage->simulator, kWindows.warmUp, window, &from, &to);
    run.packets += counted.packets;
    run.seconds += counted.seconds;
    const std::vector<double> latency = handshakeMicros(*stage->simulator, from, to);
    run.latencyMicros.insert(run.latencyMicros.end(), latency.begin(), latency.end());
    splitPeriods(stage->simulator->packets(), from, to, run);
    run.peakKiB = std::max(run.peakKiB, host->peakResidentKiB().value_or(0));
    host->stop();
}

std::unique_ptr<Program> startReferenceLoop(const Stage& stage) {
    std::string error;
    auto loop = Program::start({thisBenchmark(), "--reference-loop", stage.dir.path().string()},
                               stage.env(), {}, {}, kPlayerDrainPause, &error);
    if (!loop) giveUp(error);
    return loop;
}

// The player and the reference loop take turns, so that both meet the same
// moments of the machine: the reference's figures are the floor that this
// machine's pseudo-terminals and scheduler leave any host.
struct PacedFigures {
    PacedRun player;
    PacedRun reference;
};

PacedFigures measurePaced() {
    constexpr int kRounds = 3;
    PacedFigures figures;
    for (int round = 0; round < kRounds; ++round) {
        addPacedRound(startPlayer, kWindows.throughput / kRounds * 2, figures.player);
        addPacedRound(startReferenceLoop, kWindows.throughput / kRounds * 2, figures.reference);
    }
    return figures;
}

// ---------------------------------------------------------------- the MIDI bridge

struct SentNote {
    int note = 0;
    int velocity = 0;
    Clock::time_point writtenAt;
    std::optional<Clock::time_point> lineSeenAt;
};

struct BridgeFigures {
    Summary latency;
    std::size_t notes = 0;
    std::size_t notesJudged = 0;
    std::size_t notesMissing = 0;
    Summary noteToLine;
    Summary noteToPacket;
    Summary packetAfterAckOrNote;  // host part of the note's road
    double cpuReleased = 0;
    double cpuReleasedFloor = 0;  // the mode poll floor loop, beside it
    double cpuSilentLive = 0;
    double cpuInputGone = 0;  // live, silent device, midi0 removed: the input is looked for every 250 ms
    unsigned long peakKiB = 0;
};

// Writes Note On messages into the midi0 FIFO at irregular intervals, so that
// they fall at every phase of the bridge's 50 ms send cycle.
void playNotes(const fs::path& fifo, milliseconds length, std::vector<SentNote>& log, std::mutex& logMutex) {
    int fd = -1;
    waitFor(
        [&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        "the bridge to read its MIDI input");
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> gap(7, 45);
    const auto end = Clock::now() + length;
    for (int i = 0; Clock::now() < end; ++i) {
        SentNote sent;
        sent.note = 36 + i % 24;
        sent.velocity = 1 + (i * 37) % 127;
        const std::array<std::uint8_t, 3> bytes{0x90, static_cast<std::uint8_t>(sent.note),
                                                static_cast<std::uint8_t>(sent.velocity)};
        {
            // Logged before the line can appear, so the line handler always finds it.
            const std::scoped_lock lock(logMutex);
            if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
            sent.writtenAt = Clock::now();
            log.push_back(sent);
        }
        std::this_thread::sleep_for(milliseconds(gap(random)));
    }
    ::close(fd);
}

void judgeNotes(const std::vector<SentNote>& notes, const std::vector<display_sim::ReceivedPacket>& packets,
                BridgeFigures& figures) {
    std::vector<double> toLine;
    std::vector<double> toPacket;
    std::vector<double> hostPart;
    for (std::size_t k = 0; k < notes.size(); ++k) {
        const SentNote& n = notes[k];
        if (!n.lineSeenAt) continue;
        toLine.push_back(microsOf(*n.lineSeenAt - n.writtenAt));
        const std::size_t column = static_cast<std::size_t>(n.note - 36) % kColumns;
        // The first packet whose ACK was written after the note's line had
        // appeared: the bridge can only have taken its copy of the row after that.
        const auto first = std::find_if(packets.begin(), packets.end(), [&](const auto& p) {
            return p.ackSentAt != Clock::time_point{} && p.ackSentAt > *n.lineSeenAt;
        });
        if (first == packets.end()) continue;
        // A later note for the same column, already in before that packet, replaces this one legitimately.
        const bool superseded = std::any_of(notes.begin() + static_cast<std::ptrdiff_t>(k) + 1, notes.end(),
                                            [&](const SentNote& later) {
                                                return static_cast<std::size_t>(later.note - 36) % kColumns ==
                                                           column &&
                                                       later.writtenAt < first->arrivedAt;
                                            });
        if (superseded) continue;
        ++figures.notesJudged;
        if (first->row.onTimes[column] != n.velocity) {
            ++figures.notesMissing;
            const auto since = [&n](Clock::time_point t) { return fixed(microsOf(t - n.writtenAt), 0); };
            const auto next = std::next(first);
            std::fprintf(stderr,
                         "host_bench: note %zu (note %d velocity %d, column %zu) written at 0 us, line read at %s us; "
                         "packet %zu: ACK at %s us, arrived at %s us, column %u; next packet: column %u\n",
                         k, n.note, n.velocity, column, since(*n.lineSeenAt).c_str(), first->number,
                         since(first->ackSentAt).c_str(), since(first->arrivedAt).c_str(),
                         unsigned{first->row.onTimes[column]},
                         next == packets.end() ? 0U : unsigned{next->row.onTimes[column]});
        }
        const auto carrier = std::find_if(packets.begin(), packets.end(), [&](const auto& p) {
            return p.arrivedAt > n.writtenAt && p.row.onTimes[column] == n.velocity;
        });
        if (carrier == packets.end()) continue;
        toPacket.push_back(microsOf(carrier->arrivedAt - n.writtenAt));
        hostPart.push_back(microsOf(carrier->arrivedAt - std::max(carrier->ackSentAt, *n.lineSeenAt)));
    }
    figures.noteToLine = bench::summarize(std::move(toLine));
    figures.noteToPacket = bench::summarize(std::move(toPacket));
    figures.packetAfterAckOrNote = bench::summarize(std::move(hostPart));
}

BridgeFigures measureBridge() {
    BridgeFigures figures;
    // The device answers after the bridge's 50 ms pause, so the figure is the bridge's own turnaround.
    auto stage = makeStage(display_sim::AckMode::handshake, milliseconds(60));
    display_sim::DisplaySimulator& simulator = *stage->simulator;
    stage->setMode("1");
    const fs::path fifo = stage->dir.path() / "midi0";
    if (::mkfifo(fifo.c_str(), 0600) != 0) giveUp("cannot make the MIDI FIFO");

    std::mutex logMutex;
    std::vector<SentNote> log;
    std::size_t noteLines = 0;
    const auto onLine = [&](std::string_view line, Clock::time_point seenAt) {
        if (line.find("Note On") == std::string_view::npos) return;
        const std::scoped_lock lock(logMutex);
        // FIFO order is kept from the write to the table: the k-th line is the k-th note.
        if (noteLines < log.size()) log[noteLines].lineSeenAt = seenAt;
        ++noteLines;
    };
    std::string error;
    // Read at once: the moment a note's line appears is a measured figure.
    auto bridge = Program::start({bridgePath(), "--in", "0"}, stage->env(), {"Waiting for ACK"}, onLine,
                                 milliseconds(0), &error);
    if (!bridge) giveUp(error);
    if (!simulator.waitForPackets(1, kWindows.limit)) giveUp("the bridge sent no row: " + bridge->lastErrorLine());

    const auto from = Clock::now();
    playNotes(fifo, kWindows.bridgeRun, log, logMutex);
    std::this_thread::sleep_for(milliseconds(200));  // the last notes' packets
    const auto to = Clock::now();
    figures.latency = bench::summarize(handshakeMicros(simulator, from, to));
    {
        const std::scoped_lock lock(logMutex);
        figures.notes = log.size();
        judgeNotes(log, simulator.packets(), figures);
    }

    // Port released: not live mode.
    stage->setMode("0");
    waitFor([&] { return !simulator.hostHoldsPort(); }, "the bridge to release the port");
    std::tie(figures.cpuReleased, figures.cpuReleasedFloor) = cpuBesideFloor(*bridge, "--mode-poll-loop", *stage);

    // Live mode, silent device.
    simulator.setAckMode(display_sim::AckMode::silent);
    const std::size_t waits = bridge->linesContaining("Waiting for ACK");
    stage->setMode("1");
    if (!bridge->waitForLineCount("Waiting for ACK", waits + 1, kWindows.limit)) giveUp("the bridge never went live");
    waitUntilNoPackets(simulator);
    figures.cpuSilentLive = cpuPercent(*bridge, kWindows.waiting);

    // The same with its MIDI input gone.
    if (::unlink(fifo.c_str()) != 0) giveUp("cannot remove the MIDI FIFO");
    waitFor([&] { return bridge->lastErrorLine().find("went away") != std::string::npos; },
            "the bridge to notice its input gone");
    figures.cpuInputGone = cpuPercent(*bridge, kWindows.waiting);

    figures.peakKiB = bridge->peakResidentKiB().value_or(0);
    bridge->stop();
    return figures;
}

// ---------------------------------------------------------------- the MIDI callback

// midiInputProc timed call by call, with standard output going into a pipe
// that a thread drains, as when the bridge's table goes to a pipe or a log.
Summary measureCallback(std::size_t calls) {
    const bench::CallbackInput input;
    std::vector<double> micros;
    micros.reserve(calls);
    {
        const bench::StdoutIntoPipe redirect;
        if (!redirect.ok()) giveUp("cannot make a pipe");
        for (std::size_t i = 0; i < calls; ++i) {
            const std::uint32_t note = 36 + static_cast<std::uint32_t>(i % 72);
            const std::uint32_t velocity = 1 + static_cast<std::uint32_t>(i % 127);
            const std::uint32_t message = 0x90U | (note << 8U) | (velocity << 16U);
            const auto begin = Clock::now();
            midiInputProc(input, platform::kMidiData, 0, message, 0);
            micros.push_back(microsOf(Clock::now() - begin));
        }
    }
    return bench::summarize(std::move(micros));
}

// The stages of a run; each adds its figures to the report.
void playerStage(Report& report, unsigned long& peakKiB) {
    const PlayerFigures player = measurePlayer();
    report.atMost("CPU, player waiting for mode 0", player.cpuWaitingForMode, 1.0, "%", 2);
    report.info("  a loop doing only the wait's mode file reads and 10 ms sleeps, beside it",
                fixed(player.cpuModePollFloor, 2) + " %");
    report.atMost("CPU, player waiting for a port another holds", player.cpuWaitingForPort, 1.0, "%", 2);
    report.info("  a loop doing only an open, flock and close every 10 ms, beside it",
                fixed(player.cpuBusyPortFloor, 2) + " %");
    report.atMost("CPU, player with a silent device", player.cpuSilentDevice, 1.0, "%", 2);
    peakKiB = std::max(peakKiB, player.peakKiB);
}

// The machine's load changes from second to second, so the three loops take
// turns in short windows and each figure is the median of its rounds.
void throughputStage(Report& report) {
    constexpr int kRounds = 5;
    const std::string self = thisBenchmark();
    const std::array<std::vector<std::string>, 3> programs{{
        {playerPath(), "-c@DIR/config.txt", "-b@DIR/picture.bmp", "-pCOM3"},
        {self, "--reference-loop", "@DIR"},
        {self, "--reference-loop", "@DIR", "lines"},
    }};
    std::array<std::vector<double>, 3> rates;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t p = 0; p < programs.size(); ++p) rates[p].push_back(instantRate(programs[p], seconds(1)));
    }
    const double player = bench::summarize(rates[0]).median;
    const double reference = bench::summarize(rates[1]).median;
    const double referenceWithLines = bench::summarize(rates[2]).median;
    report.info("image player, device that ACKs at once (median of 5 s)", fixed(player, 0) + " rows/s");
    report.info("reference loop, device that ACKs at once (median of 5 s)", fixed(reference, 0) + " rows/s");
    report.info("  reference loop printing the player's 6 lines a row",
                fixed(referenceWithLines, 0) + " rows/s (" + fixed(100.0 * referenceWithLines / reference, 1) + " %)");
    report.atLeast("image player throughput / reference loop", 100.0 * player / reference, 70, "%", 1);
}

// ACK -> packet with a device that ACKs at once (bench/instant_turns.h): the
// player in turns with the reference loop, 3 rounds of 1 s, pooled.
void instantStage(Report& report) {
    constexpr int kRounds = 3;
    const std::vector<std::string> player{playerPath(), "-c@DIR/config.txt", "-b@DIR/picture.bmp", "-pCOM3"};
    const std::vector<std::string> reference{thisBenchmark(), "--reference-loop", "@DIR"};
    const auto prepare = [](const ScratchDir& dir) {
        if (!dir.writeFile("mode.txt", "0") || !dir.writeFile("config.txt", configText()) ||
            !dir.writeFile("picture.bmp", bitmapBytes())) {
            giveUp("cannot write the input files");
        }
    };
    std::vector<double> playerMicros;
    std::vector<double> referenceMicros;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<double> p = bench::instantTurnMicros(player, prepare, seconds(1));
        playerMicros.insert(playerMicros.end(), p.begin(), p.end());
        const std::vector<double> r = bench::instantTurnMicros(reference, prepare, seconds(1));
        referenceMicros.insert(referenceMicros.end(), r.begin(), r.end());
    }
    const Summary p = bench::summarize(std::move(playerMicros));
    const Summary r = bench::summarize(std::move(referenceMicros));
    addLatency(report, "image player, device that ACKs at once (ACK -> packet)", p);
    report.info("  reference loop beside it, median / p99 / max (" + std::to_string(r.count) + " packets)",
                fixed(r.median, 1) + " / " + fixed(r.p99, 1) + " / " + fixed(r.max, 1) + " us");
}

void pacedStage(Report& report, unsigned long& peakKiB) {
    const PacedFigures paced = measurePaced();
    const Summary playerLatency = bench::summarize(paced.player.latencyMicros);
    const Summary referenceLatency = bench::summarize(paced.reference.latencyMicros);
    addLatency(report, "image player (115200-baud pace)", playerLatency);
    report.info("  reference loop at the same pace, median / p99 / max (the machine's floor)",
                fixed(referenceLatency.median, 1) + " / " + fixed(referenceLatency.p99, 1) + " / " +
                    fixed(referenceLatency.max, 1) + " us");
    report.info("image player at 115200 baud (line allows " + fixed(kLineRowsPerSecond, 1) + ")",
                fixed(paced.player.rowsPerSecond(), 1) + " rows/s");
    const double lineShare = 100.0 * paced.player.rowsPerSecond() / kLineRowsPerSecond;
    report.atLeast("share of the 115200-baud line's row rate", lineShare, 99, "%", 1);
    report.info("  reference loop at the same pace (the machine's floor)",
                fixed(100.0 * paced.reference.rowsPerSecond() / kLineRowsPerSecond, 1) + " %");
    const double lineMicros = 1e6 / kLineRowsPerSecond;
    const auto period = [lineMicros](const PacedRun& run) {
        return fixed(lineMicros, 0) + " + " + fixed(run.meanHostMicros(), 0) + " + " +
               fixed(run.meanSimLateMicros(), 0) + " us";
    };
    report.info("  row period, player: line + host turnaround + simulator's lateness (means)", period(paced.player));
    report.info("  row period, reference loop: the same", period(paced.reference));
    report.info("  share the player alone leaves (line / (line + host turnaround))",
                fixed(100.0 * lineMicros / (lineMicros + paced.player.meanHostMicros()), 1) + " %");
    peakKiB = std::max(peakKiB, paced.player.peakKiB);
}

// The bridge's bare loop (bench/bridge_floor.h) under the bridge's
// conditions for `length`: its ACK -> packet turns in microseconds.
std::vector<double> bridgeFloorMicros(milliseconds length) {
    auto stage = makeStage(display_sim::AckMode::handshake, milliseconds(60));
    std::string error;
    auto loop = Program::start({thisBenchmark(), "--bridge-loop", stage->port().string()}, stage->env(), {}, {},
                               milliseconds(0), &error);
    if (!loop) giveUp(error);
    if (!stage->simulator->waitForPackets(1, kWindows.limit)) giveUp("the bridge's bare loop sent no row");
    const auto from = Clock::now();
    std::this_thread::sleep_for(length);
    const auto to = Clock::now();
    loop->stop();
    return handshakeMicros(*stage->simulator, from, to);
}

void bridgeStage(Report& report) {
    // The bare loop runs half its time before the bridge and half after, so
    // that it meets the machine as the bridge did.
    std::vector<double> floorMicros = bridgeFloorMicros(kWindows.bridgeRun / 2);
    const BridgeFigures bridge = measureBridge();
    const std::vector<double> after = bridgeFloorMicros(kWindows.bridgeRun / 2);
    floorMicros.insert(floorMicros.end(), after.begin(), after.end());
    const Summary floor = bench::summarize(std::move(floorMicros));
    addLatency(report, "MIDI bridge (ACK 60 ms after a row)", bridge.latency);
    report.info("  a bare loop doing only the exchange, beside it, median / p99 / max (" +
                    std::to_string(floor.count) + " packets)",
                fixed(floor.median, 1) + " / " + fixed(floor.p99, 1) + " / " + fixed(floor.max, 1) + " us");
    report.atMost("  MIDI bridge's median over the bare loop's", bridge.latency.median - floor.median, 25, "us", 1);
    report.atMost("CPU, bridge with the port released", bridge.cpuReleased, 1.0, "%", 2);
    report.info("  a loop doing only the mode file reads and 10 ms sleeps, beside it",
                fixed(bridge.cpuReleasedFloor, 2) + " %");
    report.atMost("CPU, bridge live with a silent device", bridge.cpuSilentLive, 1.0, "%", 2);
    report.atMost("CPU, bridge live with a silent device and its MIDI input gone", bridge.cpuInputGone, 1.0, "%", 2);
    report.check("notes missing from the first packet after their line",
                 std::to_string(bridge.notesMissing) + " of " + std::to_string(bridge.notesJudged) + " judged (" +
                     std::to_string(bridge.notes) + " sent)",
                 "0", bridge.notesMissing == 0 && bridge.notesJudged > 0);
    report.info("Note On written -> table line read, median / p99",
                fixed(bridge.noteToLine.median, 1) + " / " + fixed(bridge.noteToLine.p99, 1) + " us");
    report.info("Note On written -> packet carrying it received, median / p99",
                fixed(bridge.noteToPacket.median / 1000, 2) + " / " + fixed(bridge.noteToPacket.p99 / 1000, 2) +
                    " ms");
    report.info("  of which after both the ACK and the line, median / p99",
                fixed(bridge.packetAfterAckOrNote.median, 1) + " / " + fixed(bridge.packetAfterAckOrNote.p99, 1) +
                    " us");
    addPeakMemory(report, "midi_bridge", bridge.peakKiB);
}

void callbackStage(Report& report) {
    const Summary callback = measureCallback(20000);
    report.atMost("MIDI callback per message, median", callback.median, 20, "us", 2);
    report.info("MIDI callback per message, p99 / max", fixed(callback.p99, 2) + " / " + fixed(callback.max, 2) + " us");
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// CPU time the hypervisor gave to others while this virtual machine wanted
// it ("steal" in /proc/stat, all CPUs), in milliseconds: a run during which
// it grew says more about the host than about the programs.
std::optional<double> stolenMillis() {
    std::ifstream in("/proc/stat");
    std::string label;
    std::array<unsigned long long, 8> ticks{};
    if (!(in >> label) || label != "cpu") return std::nullopt;
    for (auto& value : ticks) {
        if (!(in >> value)) return std::nullopt;
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::nullopt;
    return static_cast<double>(ticks[7]) * 1000.0 / static_cast<double>(perSecond);
}

}  // namespace

// host_bench [STAGE...]: all stages by default; STAGE is throughput, instant,
// paced, player, bridge or callback (a partial run, for investigating one figure).
// BENCH_BITMAP_PLAYER and BENCH_MIDI_BRIDGE in the environment name other
// builds of the programs to run.
int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--reference-loop") referenceLoopProcess(argv[2], argc > 3);
    if (argc == 3 && std::string_view(argv[1]) == "--mode-poll-loop") modePollLoopProcess(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--busy-port-loop") busyPortLoopProcess(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--bridge-loop") bench::bridgeBareLoopProcess(argv[2]);
    if (playerPath().empty() || bridgePath().empty()) giveUp("built without the paths of bitmap_player and midi_bridge");
    const std::vector<std::string_view> known{"throughput", "instant", "paced", "player", "bridge", "callback"};
    std::vector<std::string_view> stages(argv + 1, argv + argc);
    for (const std::string_view stage : stages) {
        if (std::find(known.begin(), known.end(), stage) == known.end()) {
            giveUp("unknown stage " + std::string(stage) + " (throughput, instant, paced, player, bridge, callback)");
        }
    }
    if (stages.empty()) stages = known;
    const auto wanted = [&stages](std::string_view stage) {
        return std::find(stages.begin(), stages.end(), stage) != stages.end();
    };
    const auto announce = [](const char* text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    };
    std::printf("host_bench: %u cores, load average %s at the start; "
                "a full run takes about a minute and a half\n",
                std::thread::hardware_concurrency(), loadAverage().c_str());
    const auto stolenAtStart = stolenMillis();

    Report report;
    unsigned long playerPeakKiB = 0;
    if (wanted("throughput")) {
        announce("- image player and reference loop, device that ACKs at once");
        throughputStage(report);
    }
    if (wanted("instant")) {
        announce("- image player and reference loop, ACK -> packet with a device that ACKs at once");
        instantStage(report);
    }
    if (wanted("paced")) {
        announce("- image player and reference loop, device paced as a 115200-baud line");
        pacedStage(report, playerPeakKiB);
    }
    if (wanted("player")) {
        announce("- image player's waiting states");
        playerStage(report, playerPeakKiB);
    }
    if (playerPeakKiB > 0) addPeakMemory(report, "bitmap_player", playerPeakKiB);
    if (wanted("bridge")) {
        announce("- MIDI bridge: notes in live mode, then its waiting states");
        bridgeStage(report);
    }
    if (wanted("callback")) {
        announce("- MIDI callback cost");
        callbackStage(report);
    }

    const auto stolenAtEnd = stolenMillis();
    std::printf("\nload average %s at the end", loadAverage().c_str());
    if (stolenAtStart && stolenAtEnd) {
        std::printf("; CPU time taken by the hypervisor during the run (steal): %.0f ms",
                    *stolenAtEnd - *stolenAtStart);
    }
    std::printf("\n\n");
    return report.print() ? 0 : 1;
}
