/*
 * Prepares a benchmark stage: scratch directory and simulator first, then the player's input files
 * in that directory and the player process itself. makeStage has to come before startPlayer, which
 * takes its paths and environment from the finished stage. Set-up failures checked here end the
 * process through giveUp, so the pointers handed back are never null and callers need no error
 * path.
 */
#include "bench/host/fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "state/state_entries.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/programs.h"

namespace bench {
namespace {

// A variable that is set but empty counts as unset, so the built-in path is used.
std::string programPath(const char* variable, std::string_view built) {
    const char* chosen = std::getenv(variable);
    return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(built);
}

std::string configText() {
    std::string text;
    // One value per line and column, rising by 50: column 0 gets 1000, column 1 gets 1050, and
    // with 24 columns the last gets 2150.
    for (std::size_t c = 0; c < common::kColumns; ++c) text += std::to_string(1000 + 50 * c) + "\n";
    return text;
}

// A 24 x kBitmapHeight one-bit bitmap in the classic layout (pixels at 62), a diagonal stripe.
std::string bitmapBytes() {
    bmptest::BmpSpec shape;
    shape.width = static_cast<std::int32_t>(common::kColumns);
    shape.height = kBitmapHeight;
    shape.palette = bmptest::PaletteOrder::blackFirst;
    for (int top = 0; top < kBitmapHeight; ++top) {
        std::string row(common::kColumns, '.');
        // The mark's column is the row's height above the bottom, wrapped at 24. With 32 rows the
        // bottom row (top = 31) has it in column 0 and the top row in column 31 % 24 = 7; the wrap
        // falls between top = 8 (column 23) and top = 7 (column 0).
        row[static_cast<std::size_t>((kBitmapHeight - 1 - top) % 24)] = '#';
        shape.picture.push_back(row);
    }
    const std::vector<std::uint8_t> bytes = bmptest::buildBmp(shape);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void giveUp(const std::string& why) {
    std::fprintf(stderr, "host_bench: %s\n", why.c_str());
    std::exit(2);
}

std::string playerPath() { return programPath("BENCH_BITMAP_PLAYER", test_support::kBitmapPlayerPath); }
std::string bridgePath() { return programPath("BENCH_MIDI_BRIDGE", test_support::kMidiBridgePath); }
// Resolved through the kernel's link to the running executable, so neither argv[0] nor the working
// directory matters.
std::string thisBenchmark() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> playerCommand(const std::filesystem::path& dir) {
    // Each option and its value form a single argument, for example -pCOM3, so a path containing
    // spaces needs no quoting.
    return {playerPath(), "-c" + (dir / kConfigFileName).string(), "-b" + (dir / kBitmapFileName).string(),
            "-p" + std::string(kPortName)};
}

void writePlayerInputs(const test_support::TempStateDir& dir) {
    if (!dir.writeFile(kConfigFileName, configText()) || !dir.writeFile(kBitmapFileName, bitmapBytes())) {
        giveUp("cannot write the player's input files");
    }
}

std::filesystem::path Stage::port() const { return state::portEntryPath(dir.path(), kPortName); }

void Stage::setMode(std::string_view mode) const {
    if (!dir.writeFile(state::kModeFileName, mode)) giveUp("cannot write the mode file");
}

std::unique_ptr<Stage> makeStage(display_sim::AckMode mode, std::chrono::milliseconds ackDelay,
                                 std::function<void(const display_sim::ReceivedPacket&)> onPacket) {
    // Stage declares dir before simulator, so destruction runs the other way round and the
    // simulator goes while its directory object still exists.
    auto stage = std::make_unique<Stage>();
    if (stage->dir.path().empty()) giveUp("cannot make a scratch directory");
    display_sim::SimulatorOptions options;
    options.stateDir = stage->dir.path();
    options.portName = std::string(kPortName);
    options.ackMode = mode;
    options.ackDelay = ackDelay;
    options.onPacket = std::move(onPacket);
    options.keepAllPackets = true;  // the figures are taken from the whole window
    std::string error;
    stage->simulator = display_sim::DisplaySimulator::start(std::move(options), &error);
    if (!stage->simulator) giveUp("cannot start the simulator: " + error);
    return stage;
}

std::unique_ptr<MeasuredProgram> startPlayer(const Stage& stage) {
    // The files must be there before the process starts, since its command line names them.
    writePlayerInputs(stage.dir);
    std::string error;
    auto player = MeasuredProgram::start(playerCommand(stage.dir.path()), stage.env(),
                                         {"Waiting for Mode 0", "Trying Hard!", "Waiting for ACK"}, {},
                                         kPlayerDrainPause, &error);
    if (!player) giveUp(error);
    return player;
}

}  // namespace bench
