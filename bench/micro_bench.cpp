// micro_bench: Google Benchmark timings of the in-process pieces every row or
// every MIDI message goes through: bitmap unpacking, the MIDI stream parser,
// row packet packing and the bridge's input callback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/row_packet.h"
#include "midi_bridge/live_row.h"
#include "midi_bridge/midi_monitor.h"
#include "platform/midi_in.h"
#include "platform/midi_stream_parser.h"
#include "player/bmp_reader.h"
#include "tests/support/bmp_builder.h"

namespace {

// A one-bit bitmap `width` x `height` in the classic layout, with a checker pattern.
std::vector<std::uint8_t> bitmapFile(int width, int height) {
    bmptest::BmpSpec shape;
    shape.width = width;
    shape.height = height;
    shape.palette = bmptest::PaletteOrder::blackFirst;
    for (int top = 0; top < height; ++top) {
        std::string row;
        for (int column = 0; column < width; ++column) row += (column + top) % 2 == 0 ? '.' : '#';
        shape.picture.push_back(row);
    }
    return bmptest::buildBmp(shape);
}

// Headers, unpacking and the lit test of every pixel: one pass of the player
// over a 24 x height bitmap, without the device.
void unpackBitmapPass(benchmark::State& state) {
    const int height = static_cast<int>(state.range(0));
    const std::vector<std::uint8_t> file = bitmapFile(24, height);
    for (auto _ : state) {
        const auto headers = readBmpHeaders(file);
        const BitmapPicture picture = unpackBitmap(file, *headers);
        unsigned lit = 0;
        for (int r = 0; r < picture.rowCount; ++r) {
            for (int c = 0; c < picture.width; ++c) lit += picture.isLit(r, c) ? 1U : 0U;
        }
        benchmark::DoNotOptimize(lit);
    }
    state.SetItemsProcessed(state.iterations() * height);  // rows
}
BENCHMARK(unpackBitmapPass)->Arg(8)->Arg(256)->Arg(4096);

// A keyboard's byte stream: Note On/Off with running status, clock bytes in
// between, a controller now and then, a short System Exclusive.
std::vector<std::uint8_t> midiStream(std::size_t messages) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < messages; ++i) {
        const auto note = static_cast<std::uint8_t>(36 + i % 72);
        if (i % 16 == 0) bytes.push_back(0x90);
        bytes.push_back(note);
        if (i % 5 == 0) bytes.push_back(0xF8);  // clock between the data bytes
        bytes.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 100 : 0));
        if (i % 64 == 63) {
            bytes.insert(bytes.end(), {0xB0, 0x07, 0x64, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
            bytes.push_back(0x90);
        }
    }
    return bytes;
}

void parseMidiStream(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = midiStream(1024);
    std::size_t messages = 0;
    for (auto _ : state) {
        platform::MidiStreamParser parser;
        const auto parsed = parser.feedAll(bytes);
        messages += parsed.size();
        benchmark::DoNotOptimize(parsed.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(parseMidiStream);

void packRowPacket(benchmark::State& state) {
    rowData row;
    row.magic = kRowMagic;
    row.command = kPlayerCommand;
    row.argument = kPlayerArgument;
    for (std::size_t c = 0; c < kColumns; ++c) row.onTimes[c] = static_cast<std::uint16_t>(20 + c);
    for (auto _ : state) {
        benchmark::DoNotOptimize(row);
        const RowPacketBytes bytes = packRow(row);
        benchmark::DoNotOptimize(bytes);
        row.onTimes[0] = bytes[8];
    }
}
BENCHMARK(packRowPacket);

void unpackRowPacket(benchmark::State& state) {
    rowData row;
    row.magic = kRowMagic;
    RowPacketBytes bytes = packRow(row);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        const rowData back = unpackRow(bytes);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(unpackRowPacket);

class BenchInput final : public platform::MidiInput {
public:
    void start() override {}
    void stop() override {}
    void close() override {}
    [[nodiscard]] int deviceId() const override { return 0; }
};

// Sends this process's standard output into a pipe that a thread drains, for
// as long as it lives: the bridge's table going to a pipe or a log.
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
        if (drain_.joinable()) drain_.join();
        if (readEnd_ >= 0) ::close(readEnd_);
    }
    StdoutIntoPipe(const StdoutIntoPipe&) = delete;
    StdoutIntoPipe& operator=(const StdoutIntoPipe&) = delete;

private:
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread drain_;
};

// One Note On through the bridge's callback: the table line, the live row
// update and the flush of standard output.
void midiCallbackNoteOn(benchmark::State& state) {
    liveRow.reset();
    const BenchInput input;
    std::uint32_t i = 0;
    {
        const StdoutIntoPipe redirect;
        for (auto _ : state) {
            const std::uint32_t message = 0x90U | ((36U + i % 72U) << 8U) | ((1U + i % 127U) << 16U);
            midiInputProc(input, platform::kMidiData, 0, message, 0);
            ++i;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(midiCallbackNoteOn);

}  // namespace

BENCHMARK_MAIN();
