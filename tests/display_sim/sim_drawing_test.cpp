// The simulator driven through its port with a known packet sequence: every
// packet it receives is drawn by the text view and the picture recorder, as
// display_sim does, and both are checked row by row.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/display_sim/framed_sequence.h"
#include "tests/display_sim/png_reading.h"
#include "tests/support/host_port.h"
#include "tests/support/temp_state_dir.h"
#include "display_sim/display_simulator.h"
#include "display_sim/png_writer.h"
#include "display_sim/row_view.h"

namespace display_render_test {
namespace {

using display_sim::DisplaySimulator;
using display_sim::PictureRecorder;
using display_sim::ReceivedPacket;
using display_sim::RowView;
using display_sim::SimulatorOptions;
using display_sim::ViewMode;

// What the simulator's packet callback draws into (it runs on the worker thread).
struct Drawing {
    std::mutex mutex;
    RowView view{ViewMode::plain};
    PictureRecorder recorder;
    std::vector<std::string> lines;

    void draw(const ReceivedPacket& packet) {
        const std::lock_guard lock(mutex);
        lines.push_back(view.line(packet.row));
        recorder.add(packet.row);
    }
};

TEST(SimulatorDrawing, ReceivedPacketsBecomeThePlainViewAndThePicture) {
    const test_support::TempStateDir dir;
    ASSERT_FALSE(dir.path().empty());
    Drawing drawing;
    SimulatorOptions options;
    options.stateDir = dir.path();
    options.portName = "COM99";
    options.onPacket = [&drawing](const ReceivedPacket& packet) { drawing.draw(packet); };
    std::string error;
    auto simulator = DisplaySimulator::start(std::move(options), &error);
    ASSERT_NE(simulator, nullptr) << error;
    auto host = test_support::HostPort::open(simulator->linkPath(), &error);
    ASSERT_TRUE(host.has_value()) << error;

    // The host's side of the handshake: one ACK before every packet.
    const auto rows = receivedSequence();
    for (const auto& row : rows) {
        std::vector<std::uint8_t> ack;
        ASSERT_EQ(host->readExactly(1, ack), test_support::HostRead::data);
        ASSERT_EQ(ack, std::vector<std::uint8_t>{common::kAck});
        ASSERT_TRUE(host->write(common::packRow(row)));
    }
    ASSERT_TRUE(simulator->waitForPackets(rows.size()));
    host->close();
    simulator.reset();  // no callback runs after this

    ASSERT_EQ(drawing.lines.size(), kExpectedPicture.size());
    for (std::size_t n = 0; n < drawing.lines.size(); ++n) {
        EXPECT_EQ(drawing.lines[n], expectedPlainLine(n + 1, kExpectedPicture[n], n == 0)) << "packet " << n + 1;
    }

    const auto path = dir.file("display.png");
    const auto written = drawing.recorder.writePng(path, 4);
    ASSERT_TRUE(written.ok()) << written.error;
    const auto picture = readGreyPng(path);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, 24U * 4U);
    ASSERT_EQ(picture->height, kExpectedPicture.size() * 4U);
    for (std::uint32_t y = 0; y < picture->height; ++y) {
        const std::string& cells = kExpectedPicture[y / 4];
        const std::vector<std::uint8_t> actual(picture->pixels.begin() + y * picture->width,
                                               picture->pixels.begin() + (y + 1) * picture->width);
        EXPECT_EQ(actual, expectedPixelRow(cells, 4)) << "pixel row " << y << " (packet " << y / 4 + 1 << ")";
    }
}

}  // namespace
}  // namespace display_render_test
