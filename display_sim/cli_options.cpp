/*
 * Turns the simulator's arguments into a CommandLine or a one-line error text, and writes the help
 * text and the packet lines. parseCommandLine walks a private copy of the arguments with
 * getopt_long and passes each option to applyOption, which checks the value with the small parsers
 * and stores it. Rules that tie two options together are checked after the walk, so those options
 * may come in either order. getopt_long keeps its position in process-wide variables, so two
 * parses must not run at the same time.
 */
#include "display_sim/cli_options.h"

#include <getopt.h>

#include <array>
#include <charconv>
#include <limits>
#include <sstream>
#include <string_view>

namespace display_sim {
namespace {

// Empty parts are kept: "15,,FF" gives three parts and an empty text gives one empty part. The
// number parsers refuse an empty part, so a doubled or trailing comma makes the whole value bad.
std::vector<std::string> splitCommas(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        parts.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// Accepts a text only if all of it is one number that fits Number. from_chars skips no white space
// and takes no plus sign, and for an unsigned type no minus sign either, so " 5", "+5", "-5" and
// "5x" all give nullopt.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
    // from_chars does not know the 0x prefix and would stop at the x. A bare "0x" is empty after
    // this and is refused below.
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Zero passes here; a caller that needs a positive time checks for itself, as --ack-every does.
std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view text) {
    const auto value = parseNumber<unsigned>(text);
    if (!value) return std::nullopt;
    return std::chrono::milliseconds(*value);
}

// Reads hexadecimal bytes: "15,FF" gives 21 and 255. One part that is no number or is above FF
// refuses the whole list.
std::optional<std::vector<std::uint8_t>> parseNoise(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& part : splitCommas(text)) {
        const auto value = parseNumber<std::uint8_t>(part, 16);
        if (!value) return std::nullopt;
        bytes.push_back(*value);
    }
    return bytes;
}

// The first two parts are the record's fields and each further one is a piece size: "1000,50"
// gives num_loops 1000, fifty_micros 50 and no pieces. The packet count before the reply is not
// part of this text; parseCommandLine fills it in.
std::optional<PerformanceReply> parsePerformance(std::string_view text) {
    const std::vector<std::string> parts = splitCommas(text);
    if (parts.size() < 2) return std::nullopt;
    const auto loops = parseNumber<std::uint32_t>(parts[0]);
    const auto fifty = parseNumber<std::uint16_t>(parts[1]);
    if (!loops || !fifty) return std::nullopt;
    PerformanceReply reply;
    reply.record.num_loops = *loops;
    reply.record.fifty_micros = *fifty;
    std::size_t total = 0;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const auto piece = parseNumber<std::size_t>(parts[i]);
        // A piece of no bytes would write nothing, so zero is refused like a bad number.
        if (!piece || *piece == 0) return std::nullopt;
        total += *piece;
        reply.pieces.push_back(*piece);
    }
    if (total > common::kPerformanceRecordSize) return std::nullopt;
    return reply;
}

}  // namespace

// Nothing ties this text to kLongOptions: an option or a default that changes has to be changed
// here by hand. The spelling --color is accepted without being listed.
std::string usageText() {
    return "Usage: display_sim [OPTION]...\n"
           "Plays the 24-column display controller on a pseudo-terminal published as\n"
           "<state dir>/<port>, for bitmap_player and midi_bridge to open.\n"
           "\n"
           "  --dir DIR          state directory (default: $TESSALINE_DIR, else the build's default)\n"
           "  --port NAME        port name to publish (default COM3)\n"
           "  --force            replace <state dir>/<port> whatever it is (else only a\n"
           "                     missing entry or a link to nothing or to a pseudo-terminal);\n"
           "                     what was there is put back at exit\n"
           "  --ack-delay MS     wait MS milliseconds before each ACK (default 0)\n"
           "  --ack-every MS     send an ACK every MS milliseconds while a host holds the port\n"
           "                     (default: ACK when a host opens and after each packet)\n"
           "  --silent           never send ACK\n"
           "  --noise HEX,HEX    send these bytes before every ACK (e.g. 15,FF)\n"
           "  --perf LOOPS,FIFTY[,PIECE...]\n"
           "                     after the manual pattern, answer the next open with this\n"
           "                     performance record, written in pieces of the given sizes\n"
           "  --perf-after N     packets before the performance record (default 15)\n"
           "  --record FILE      write the packet lines to FILE instead of standard output\n"
           "  --count N          exit after N packets\n"
           "  --baud B           keep the pace of a B baud line (10 bits a byte): each ACK\n"
           "                     waits for the packet and the ACK to have crossed the line\n"
           "  --draw             draw each row as shaded columns instead of the packet line\n"
           "                     (block shades on a terminal, ASCII in a pipe or file)\n"
           "  --colour           draw in terminal grey levels\n"
           "  --full-scale N     on-time drawn brightest (default: the largest seen)\n"
           "  --png FILE         keep a picture of the rows received (written at the end)\n"
           "  --png-every N      also rewrite the picture every N rows\n"
           "  --png-rows N       the picture holds the last N rows received (one pass of a\n"
           "                     picture N rows high; default 10000)\n"
           "  --help             show this text\n"
           "  --version          show the version\n"
           "Every option that takes a value takes it as --opt VALUE or --opt=VALUE.\n"
           "\n"
           "Each packet received prints one line:\n"
           "  <n> cmd <command> arg <argument> | <24 on-times, column 0 first>\n"
           "Faults (bad magic, stray bytes, packets cut short) go to standard error.\n"
           "SIGUSR1 unplugs the port (hosts see a hang-up; the link stays, pointing at\n"
           "nothing, as a link to an unplugged adapter does), SIGUSR2 plugs it in again.\n"
           "Ctrl+C ends the simulator and removes the published link.\n";
}

namespace {

// Option codes for getopt_long: the short ones are their letters, the
// long-only ones count up from here.
enum OptionCode : int {
    // The same code serves -h and --help, so one case handles both.
    kHelp = 'h',
    // Above every character code, so a long-only option cannot be mistaken for a letter or for the
    // '?' and ':' that getopt_long returns on errors.
    kFirstLong = 256,
    kVersion = kFirstLong,
    kSilent,
    kForce,
    kDraw,
    kColour,
    kDir,
    kPort,
    kAckDelay,
    kAckEvery,
    kNoise,
    kPerf,
    kPerfAfter,
    kRecord,
    kCount,
    kBaud,
    kFullScale,
    kPng,
    kPngEvery,
    kPngRows,
};

// The null flag in each entry makes getopt_long return the code instead of storing it somewhere.
// The entry of zeros ends the table and must stay last, as the function gets no length.
constexpr std::array kLongOptions{
    option{"help", no_argument, nullptr, kHelp},
    option{"version", no_argument, nullptr, kVersion},
    option{"silent", no_argument, nullptr, kSilent},
    option{"force", no_argument, nullptr, kForce},
    option{"draw", no_argument, nullptr, kDraw},
    option{"colour", no_argument, nullptr, kColour},
    option{"color", no_argument, nullptr, kColour},
    option{"dir", required_argument, nullptr, kDir},
    option{"port", required_argument, nullptr, kPort},
    option{"ack-delay", required_argument, nullptr, kAckDelay},
    option{"ack-every", required_argument, nullptr, kAckEvery},
    option{"noise", required_argument, nullptr, kNoise},
    option{"perf", required_argument, nullptr, kPerf},
    option{"perf-after", required_argument, nullptr, kPerfAfter},
    option{"record", required_argument, nullptr, kRecord},
    option{"count", required_argument, nullptr, kCount},
    option{"baud", required_argument, nullptr, kBaud},
    option{"full-scale", required_argument, nullptr, kFullScale},
    option{"png", required_argument, nullptr, kPng},
    option{"png-every", required_argument, nullptr, kPngEvery},
    option{"png-rows", required_argument, nullptr, kPngRows},
    option{nullptr, 0, nullptr, 0},
};

std::string longName(int code) {
    for (const option& entry : kLongOptions) {
        // The first entry with the code wins, so a bad --color would be named --colour. The null
        // test passes over the closing entry, which has no name.
        if (entry.name != nullptr && entry.val == code) return std::string("--") + entry.name;
    }
    return "-" + std::string(1, static_cast<char>(code));
}

// Applies one option with its value; an error text when the value is bad.
std::optional<std::string> applyOption(int code, const std::string& value, CommandLine& line,
                                       std::optional<std::size_t>& perfAfter) {
    // Names the option by its code, so an error shows the long name whichever way the option was
    // given: "bad value for --count: x".
    const auto bad = [&] { return std::optional<std::string>("bad value for " + longName(code) + ": " + value); };
    switch (code) {
    case kHelp:
        line.help = true;
        break;
    case kVersion:
        line.version = true;
        break;
    case kSilent:
        // Shares ackMode with --ack-every; when both are given, the later one on the command line
        // decides.
        line.simulator.ackMode = AckMode::silent;
        break;
    case kForce:
        line.simulator.replaceAnyEntry = true;
        break;
    case kDraw:
        line.draw = true;
        break;
    case kColour:
        line.colour = true;
        break;
    case kDir:
        line.simulator.stateDir = value;
        break;
    case kPort:
        // The port is published as an entry of the state directory, and a slash would turn its
        // name into a path.
        if (value.empty() || value.find('/') != std::string::npos) return bad();
        line.simulator.portName = value;
        break;
    case kAckDelay: {
        const auto delay = parseMilliseconds(value);
        if (!delay) return bad();
        line.simulator.ackDelay = *delay;
        break;
    }
    case kAckEvery: {
        const auto every = parseMilliseconds(value);
        // A period of zero would leave no time between two ACKs, while a delay of zero above just
        // means no wait.
        if (!every || every->count() == 0) return bad();
        line.simulator.ackMode = AckMode::periodic;
        line.simulator.ackEvery = *every;
        break;
    }
    case kNoise: {
        const auto noise = parseNoise(value);
        if (!noise) return bad();
        line.simulator.noise = *noise;
        break;
    }
    case kPerf: {
        auto reply = parsePerformance(value);
        if (!reply) return bad();
        // Replaces the whole reply, so a second --perf drops the first with its pieces. This is
        // also why the --perf-after count is held apart until the walk is over.
        line.simulator.performance = std::move(reply);
        break;
    }
    case kPerfAfter:
        // Held aside because --perf may still follow: "--perf-after 3 --perf 1000,50" works like
        // the reverse order.
        perfAfter = parseNumber<std::size_t>(value);
        if (!perfAfter) return bad();
        break;
    case kRecord:
        if (value.empty()) return bad();
        line.recordFile = value;
        break;
    case kCount:
        // The result is stored before it is tested. A bad value leaves nullopt there, which does
        // no harm because the caller drops the whole line on an error.
        line.exitAfterPackets = parseNumber<std::size_t>(value);
        if (!line.exitAfterPackets) return bad();
        break;
    case kBaud: {
        const auto baud = parseNumber<std::uint32_t>(value);
        if (!baud || *baud == 0) return bad();
        line.simulator.lineBaud = *baud;
        break;
    }
    case kFullScale: {
        // Read in the 16 bits that an on-time has in a packet, so 65535 is the largest scale and
        // 65536 is a bad value.
        const auto scale = parseNumber<std::uint16_t>(value);
        if (!scale || *scale == 0) return bad();
        line.fullScale = *scale;
        break;
    }
    case kPng:
        if (value.empty()) return bad();
        line.pngFile = value;
        break;
    case kPngEvery: {
        const auto every = parseNumber<std::size_t>(value);
        // Zero is allowed and counts as not given in the check for --png after the walk.
        if (!every) return bad();
        line.pngEvery = *every;
        break;
    }
    case kPngRows: {
        const auto rows = parseNumber<std::size_t>(value);
        // Zero is refused, so a count that is not 0 after the walk means the option was given.
        if (!rows || *rows == 0) return bad();
        line.pngRows = *rows;
        break;
    }
    default:
        return "unknown option " + longName(code);
    }
    return std::nullopt;
}

}  // namespace

std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& arguments) {
    // getopt_long wants a mutable, null-terminated argv with a program name.
    std::vector<std::string> storage{"display_sim"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of storage, so storage must be complete before this loop
    // and must not grow afterwards. getopt_long may reorder the pointers but leaves storage in its
    // order.
    for (std::string& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    CommandLine line;
    std::optional<std::size_t> perfAfter;
    // getopt keeps its place in libc's globals: start it afresh, and keep its
    // own messages off standard error (the caller prints ours).
    optind = 0;
    opterr = 0;
    while (true) {
        // The leading colon in the option string makes a missing value come back as ':' instead of
        // '?', which lets the two errors have texts of their own.
        const int code = ::getopt_long(argc, argv.data(), ":h", kLongOptions.data(), nullptr);
        if (code == -1) break;
        // optind has moved past the offending argument (and its value).
        const std::string offending = optind >= 1 && optind <= argc ? storage[static_cast<std::size_t>(optind - 1)] : "";
        if (code == '?') {
            const std::string name = optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : offending;
            // An unknown long option leaves optopt at 0 and is named by its argument without the
            // value: --bogus=3 is reported as --bogus.
            return "unknown option " + name.substr(0, name.find('='));
        }
        if (code == ':') {
            // For a long option optopt holds its code from the table, so a closing --dir without a
            // value is reported by that name.
            return "option " + (optopt != 0 ? longName(optopt) : offending) + " needs a value";
        }
        // optarg is null for an option that takes no value, and a std::string must not be made
        // from a null pointer.
        if (const auto error = applyOption(code, optarg != nullptr ? optarg : "", line, perfAfter)) return *error;
    }
    if (optind < argc) return "unexpected argument " + storage[static_cast<std::size_t>(optind)];
    // With every option read, it is settled whether there is a reply to hold the count. Without
    // --perf-after the reply keeps its own default.
    if (perfAfter) {
        if (!line.simulator.performance) return std::string("--perf-after needs --perf");
        line.simulator.performance->afterPackets = *perfAfter;
    }
    if (line.pngEvery != 0 && line.pngFile.empty()) return std::string("--png-every needs --png");
    if (line.pngRows != 0 && line.pngFile.empty()) return std::string("--png-rows needs --png");
    return line;
}

// The line has no line end of its own. Each on-time follows a space, in column order, so on-times
// that begin with 0 and 120 give "| 0 120" after the argument.
std::string packetLine(const ReceivedPacket& packet) {
    std::ostringstream out;
    out << packet.number << " cmd " << packet.row.command << " arg " << packet.row.argument << " |";
    for (const std::uint16_t onTime : packet.row.onTimes) out << ' ' << onTime;
    return out.str();
}

}  // namespace display_sim
