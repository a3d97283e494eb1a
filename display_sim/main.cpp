// display_sim: the display controller simulator as a program, for a person at
// a terminal and for scripts. See usageText() for the options.
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>

#include "display_sim/cli_options.h"
#include "display_sim/display_simulator.h"
#include "display_sim/png_writer.h"
#include "display_sim/process_posix.h"
#include "display_sim/row_view.h"
#include "common/version_line.h"

namespace {

// Differs from the 1 returned when the record file or the port cannot be set up, so a script can
// tell a bad command line apart.
constexpr int kUsageError = 2;

void describeFaults(const display_sim::DisplaySimulator& simulator) {
    const display_sim::FaultCounts faults = simulator.faults();
    std::cerr << "display_sim: " << simulator.packetCount() << " packets, " << faults.badMagic << " bad magic, "
              << faults.strayBytes << " stray bytes, " << faults.cutShort << " cut short\n";
}

// Where each received packet goes: the packet line (standard output or the
// record file), the drawn row, the picture. Runs on the simulator's thread.
class PacketSink {
public:
    // packetLines is borrowed, so it must outlive the sink; null turns the packet lines off. A
    // pngRows of 0 selects the recorder's default capacity.
    PacketSink(const display_sim::CommandLine& line, std::ostream* packetLines)
        : limit_(line.exitAfterPackets),
          packetLines_(packetLines),
          pngFile_(line.pngFile),
          pngEvery_(line.pngEvery),
          recorder_(line.pngRows != 0 ? line.pngRows : display_sim::PictureRecorder::kDefaultCapacity, line.fullScale) {
        if (line.draw) {
            const auto mode = display_sim::standardOutputIsTerminal() ? display_sim::ViewMode::terminal
                                                                      : display_sim::ViewMode::plain;
            view_.emplace(mode, line.fullScale, line.colour);
        }
    }

    void take(const display_sim::ReceivedPacket& packet) {
        // main() looks at the packet count only about every 20 ms, so the worker can receive more
        // than the limit before the run ends. With a limit of 5, a packet numbered 6 is dropped
        // here and reaches neither the lines, the view nor the picture.
        if (limit_ && packet.number > *limit_) return;
        const std::lock_guard lock(mutex_);
        // Whole lines, flushed, for a reader that follows along.
        if (packetLines_) *packetLines_ << display_sim::packetLine(packet) << std::endl;
        if (view_) std::cout << view_->line(packet.row) + "\n" << std::flush;
        if (pngFile_.empty()) return;
        recorder_.add(packet.row);
        if (recorder_.rewriteDue(pngEvery_)) writePicture();
    }

    // Writes the picture a last time, so that rows added since the latest periodic rewrite are in
    // it as well. A run that recorded no row writes nothing here.
    void finish() {
        const std::lock_guard lock(mutex_);
        if (!pngFile_.empty() && recorder_.totalAdded() > 0) writePicture();
    }

private:
    // A failed write is reported and the run goes on; the exit code does not change.
    void writePicture() {
        const auto result = recorder_.writePng(pngFile_);
        if (!result.ok()) std::cerr << "display_sim: " << result.error << std::endl;
    }

    // take() runs on the simulator's worker and finish() on main()'s thread; both hold this while
    // they use the recorder.
    std::mutex mutex_;
    std::optional<std::size_t> limit_;
    std::ostream* packetLines_;
    std::filesystem::path pngFile_;
    std::size_t pngEvery_;
    std::optional<display_sim::RowView> view_;
    display_sim::PictureRecorder recorder_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = display_sim::parseCommandLine(arguments);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "display_sim: " << *error << " (see --help)\n";
        return kUsageError;
    }
    display_sim::CommandLine line = std::get<display_sim::CommandLine>(std::move(parsed));
    if (line.help) {
        std::cout << display_sim::usageText();
        return 0;
    }
    if (line.version) {
        std::cout << common::versionLine("display_sim");
        return 0;
    }

    // Declared before the sink and the simulator: locals are destroyed in reverse order, so the
    // stream outlives the worker that writes to it.
    std::ofstream record;
    if (!line.recordFile.empty()) {
        record.open(line.recordFile, std::ios::trunc);
        if (!record) {
            std::cerr << "display_sim: cannot write " << line.recordFile.string() << '\n';
            return 1;
        }
    }
    // Packet lines go to the record file, else to standard output unless the
    // rows are drawn there.
    std::ostream* packetLines = !line.recordFile.empty() ? &record : (line.draw ? nullptr : &std::cout);
    PacketSink sink(line, packetLines);
    const auto limit = line.exitAfterPackets;
    // Must be set before start(), which moves the options away. The sink is captured by reference
    // and outlives the simulator, whose destructor joins the worker.
    line.simulator.onPacket = [&sink](const display_sim::ReceivedPacket& packet) { sink.take(packet); };
    line.simulator.onFault = [](std::string_view fault) { std::cerr << "display_sim: fault: " << fault << std::endl; };

    // Signals are taken by the waiter below; the worker thread inherits the mask.
    const display_sim::SignalWaiter signals;

    std::string error;
    auto simulator = display_sim::DisplaySimulator::start(std::move(line.simulator), &error);
    if (!simulator) {
        std::cerr << "display_sim: " << error << '\n';
        return 1;
    }
    // Status goes to standard error, which leaves standard output to the packet lines or the drawn
    // rows.
    std::cerr << "display_sim: port published at " << simulator->linkPath().string() << " -> "
              << simulator->slavePath().string() << std::endl;

    constexpr std::chrono::milliseconds kTick{20};
    // Without a limit only a stop signal ends the loop. With one, the count is checked again after
    // each wait, so the program leaves about one tick after the last wanted packet.
    while (!(limit && simulator->packetCount() >= *limit)) {
        const display_sim::ProgramSignal sig = signals.wait(kTick);
        if (sig == display_sim::ProgramSignal::unplug) {
            // Blocks until the worker has carried the request out; false means the port was
            // already unplugged, and nothing is printed.
            if (simulator->unplug()) std::cerr << "display_sim: unplugged" << std::endl;
        } else if (sig == display_sim::ProgramSignal::replug) {
            if (simulator->replug(&error)) {
                std::cerr << "display_sim: plugged in again at " << simulator->linkPath().string() << " -> "
                          << simulator->slavePath().string() << std::endl;
            } else {
                std::cerr << "display_sim: cannot plug in again: " << error << std::endl;
            }
        } else if (sig == display_sim::ProgramSignal::stop) {
            break;
        }
    }
    // Has to come before the reset, since the counts are read through the simulator.
    describeFaults(*simulator);
    simulator.reset();  // removes the link
    // The reset has joined the worker, so no packet can arrive after this last picture.
    sink.finish();
    return 0;
}
