// micro_bench: Google Benchmark timings of the in-process pieces every row or
// every MIDI message goes through: bitmap unpacking, the MIDI stream parser,
// row packet packing and the bridge's input callback.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/callback_harness.h"
#include "common/row_packet.h"
#include "midi_bridge/live_row.h"
#include "midi_bridge/midi_monitor.h"
#include "devices/midi_in.h"
#include "devices/midi_stream_parser.h"
#include "common/bmp_reader.h"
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
        const auto headers = common::readBmpHeaders(file);
        const common::BitmapPicture picture = common::unpackBitmap(file, *headers);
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
        devices::MidiStreamParser parser;
        const auto parsed = parser.feedAll(bytes);
        messages += parsed.size();
        benchmark::DoNotOptimize(parsed.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(parseMidiStream);

void packRowPacket(benchmark::State& state) {
    common::rowData row;
    row.magic = common::kRowMagic;
    row.command = common::kPlayerCommand;
    row.argument = common::kPlayerArgument;
    for (std::size_t c = 0; c < common::kColumns; ++c) row.onTimes[c] = static_cast<std::uint16_t>(20 + c);
    for (auto _ : state) {
        benchmark::DoNotOptimize(row);
        const common::RowPacketBytes bytes = common::packRow(row);
        benchmark::DoNotOptimize(bytes);
        row.onTimes[0] = bytes[8];
    }
}
BENCHMARK(packRowPacket);

void unpackRowPacket(benchmark::State& state) {
    common::rowData row;
    row.magic = common::kRowMagic;
    common::RowPacketBytes bytes = common::packRow(row);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        const common::rowData back = common::unpackRow(bytes);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(unpackRowPacket);

// One Note On through the bridge's callback: the table line, the live row
// update and the flush of standard output.
void midiCallbackNoteOn(benchmark::State& state) {
    midi_bridge::liveRow.reset();
    const bench::CallbackInput input;
    std::uint32_t i = 0;
    {
        const bench::StdoutIntoPipe redirect;
        for (auto _ : state) {
            const std::uint32_t message = 0x90U | ((36U + i % 72U) << 8U) | ((1U + i % 127U) << 16U);
            midi_bridge::midiInputProc(input, devices::kMidiData, 0, message, 0);
            ++i;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(midiCallbackNoteOn);

}  // namespace

BENCHMARK_MAIN();
