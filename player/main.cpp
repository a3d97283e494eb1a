// bitmap_player: shows a one-bit bitmap on the 24-column display controller,
// row after row, over and over; or, given sixteen numbers, sends the framed
// manual pattern once and prints the device's performance figures.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>
#include <thread>

#include "common/status_publisher.h"
#include "devices/console_control.h"
#include "platform/console_output.h"
#include "player/bitmap.h"
#include "player/display_link.h"
#include "player/framed_pattern.h"
#include "player/options.h"

namespace {

constexpr int kDisplayWidth = 24;
constexpr int kBitsPerPixel = 1;
constexpr std::chrono::milliseconds kEmptyPassPause{10};

int endWithFault(common::PlayerFault fault) {
    platform::writeDiagnostic(std::string(common::faultMessage(fault)) + "\n");
    return 1;
}

void echoOnTimes(std::span<const std::uint16_t> onTimes) {
    std::string lines;
    for (std::size_t i = 0; i < onTimes.size(); ++i) {
        lines += "onTime[" + std::to_string(i) + "] = " + std::to_string(onTimes[i]) + '\n';
    }
    platform::writeOutput(lines);
}

// The manual pattern, then the performance readout. Status 1 when the readout
// could not open the port: the zeroed record is printed all the same.
int runManualPattern(const player::BmpParser& parser, const player::PlayerOptions& options) {
    player::PatternValues values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = player::patternArgumentValue(options.patternArguments[i]);
    player::sendFramedPattern(player::buildFramedPattern(values, parser.getOnTimes(), player::ClosingBlock::none), options.port);

    common::performanceData pData;
    const int readout = player::readPerformanceData(options.port, pData);
    const float rate = pData.fifty_micros == 0
                           ? 0.0F
                           : static_cast<float>(static_cast<double>(pData.num_loops) / pData.fifty_micros);
    platform::printOutput("pData.num_loops = %u    pData.fifty_micros = %u   Rate: %f\n\n", pData.num_loops,
                static_cast<unsigned>(pData.fifty_micros), static_cast<double>(rate));
    return readout == 0 ? 0 : 1;
}

// Plays the bitmap until the process is stopped or a pass finds a fault.
int runPlayback(player::BmpParser& parser, const player::PlayerOptions& options) {
    for (;;) {
        const common::PlayerFault fault = parser.parseBmp(options.bitmapFile, options.port, kDisplayWidth, kBitsPerPixel);
        if (fault != common::PlayerFault::none) return endWithFault(fault);
        // A bitmap with no rows sends nothing; without a pause the loop would spin.
        if (parser.rowsSentLastPass() == 0) std::this_thread::sleep_for(kEmptyPassPause);
    }
}

// Each "Argument '...' not supported" also goes to standard error, so that a
// service whose standard output goes nowhere still shows it.
void mirrorUnsupportedArguments(std::string_view messages) {
    constexpr std::string_view kStart = "Argument '";
    for (auto at = messages.find(kStart); at != std::string_view::npos; at = messages.find(kStart, at + 1)) {
        const auto end = messages.find('\n', at);
        platform::writeDiagnostic(std::string(messages.substr(at, end - at)) + "\n");
    }
}

int runPlayer(int argc, char** argv) {
    player::BmpParser parser;
    const player::ParsedCommandLine commandLine =
        player::parseCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    platform::writeOutput(commandLine.messages);
    mirrorUnsupportedArguments(commandLine.messages);
    const player::PlayerOptions& options = commandLine.options;

    if (const common::PlayerFault fault = parser.parseConfig(options.configFile, kDisplayWidth); fault != common::PlayerFault::none) {
        return endWithFault(fault);
    }
    echoOnTimes(parser.getOnTimes());

    if (options.wantsManualPattern()) return runManualPattern(parser, options);
    // Whole, so that a reader with another working directory finds the file.
    std::error_code unknown;
    const std::filesystem::path picture = std::filesystem::absolute(options.bitmapFile, unknown);
    common::programActivity().setPicture(unknown ? options.bitmapFile : picture.string());
    return runPlayback(parser, options);
}

}  // namespace

int main(int argc, char** argv) {
    common::StatusPublisher publisher(state::ProgramKind::player, common::programActivity());
    // Not handled here: the entry is marked ended, the process releases its
    // port and ends by the signal.
    devices::installConsoleControl([&publisher](int) {
        publisher.end();
        return false;
    });
    publisher.start();
    const int status = runPlayer(argc, argv);
    publisher.end();
    // The signal thread lives on to the end: no static may be destroyed under it.
    devices::exitProcess(status);
}
