/*
 * Turns the kernel's socket tables into records and matches them against a wanted address and
 * port, then looks for a process behind the match. findPortHolder() drives it: the host text
 * becomes network-order bytes, each table is parsed line by line, and addressBlocks() compares the
 * bytes. The socket's inode is the link between the two halves, since the table names no process
 * and the descriptor links under each pid carry that number. Input that does not parse is dropped
 * as nullopt along the way, without an error report.
 */
#include "display_ctl/inspect/port_holder_posix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>
#include <system_error>

#include "display_ctl/inspect/system_text.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::size_t kInodeField = 9;  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text has to be the number: trailing characters, an empty text or a value too large
    // for Number give nullopt. In base 16 a 0x prefix is refused too, because from_chars stops at
    // the x.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The kernel prints an address as 32-bit words, each the word's value as it
// lies in memory read in this machine's byte order: copying the value back
// gives the bytes in network order.
std::optional<IpBytes> parseProcAddress(std::string_view hex) {
    constexpr std::size_t kWordDigits = 8;
    // Eight hex digits are one word (IPv4), 32 are four words (IPv6); other lengths are no
    // address.
    if (hex.size() != 4 * 2 && hex.size() != 16 * 2) return std::nullopt;
    IpBytes address;
    address.size = hex.size() / 2;
    for (std::size_t word = 0; word * kWordDigits < hex.size(); ++word) {
        const auto value = parseNumber<std::uint32_t>(hex.substr(word * kWordDigits, kWordDigits), 16);
        if (!value) return std::nullopt;
        // On a little-endian machine 0100007F parses to 0x0100007F, whose bytes in memory are 7F
        // 00 00 01, that is 127.0.0.1. Swapping the bytes here would turn the address round.
        std::memcpy(address.bytes.data() + word * 4, &*value, 4);
    }
    return address;
}

std::optional<ListeningSocket> parseSocketLine(const std::string& line) {
    std::istringstream fields{line};
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    // The size check comes first because fields up to the inode are indexed below. The header line
    // falls out here as well: its fourth word is a title, not a state.
    if (field.size() <= kInodeField || field[3] != kListenState) return std::nullopt;
    const std::string& local = field[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto address = parseProcAddress(std::string_view{local}.substr(0, colon));
    // The port, unlike the address, is printed as a plain hex number and needs no byte order work:
    // 1F58 is 8024.
    const auto port = parseNumber<std::uint16_t>(std::string_view{local}.substr(colon + 1), 16);
    const auto owner = parseNumber<uid_t>(field[7], 10);
    const auto inode = parseNumber<std::uint64_t>(field[kInodeField], 10);
    if (!address || !port || !owner || !inode) return std::nullopt;
    return ListeningSocket{.address = *address, .port = *port, .owner = *owner, .inode = *inode};
}

bool isWildcard(const IpBytes& address) {
    return std::all_of(address.bytes.begin(), address.bytes.begin() + static_cast<std::ptrdiff_t>(address.size),
                       [](std::uint8_t byte) { return byte == 0; });
}

// ::ffff:a.b.c.d, the IPv6 form of an IPv4 address.
std::optional<IpBytes> mappedIpv4(const IpBytes& address) {
    constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.size != 16 || !std::equal(kPrefix.begin(), kPrefix.end(), address.bytes.begin())) return std::nullopt;
    IpBytes v4;
    v4.size = 4;
    std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
    return v4;
}

// The unused tail of a 4-byte address stays zero, here as in the other functions that build one.
// The defaulted equality of IpBytes compares all 16 bytes and depends on that.
std::optional<IpBytes> addressFromText(const std::string& host) {
    IpBytes address;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        address.size = 4;
        std::memcpy(address.bytes.data(), &v4, 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        address.size = 16;
        std::memcpy(address.bytes.data(), &v6, 16);
    } else {
        return std::nullopt;
    }
    return address;
}

bool isPid(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first process (lowest pid) with a descriptor on the socket; nullopt
// when none of the processes we may look into has one.
std::optional<pid_t> processHolding(const fs::path& procRoot, std::uint64_t inode) {
    std::vector<pid_t> pids;
    std::error_code error;
    for (fs::directory_iterator it{procRoot, error}, end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (const auto pid = isPid(name) ? parseNumber<pid_t>(name, 10) : std::nullopt) pids.push_back(*pid);
    }
    // Directory order is unspecified, and a socket inherited over fork shows up under several
    // pids. Sorting makes the answer the same on each run.
    std::sort(pids.begin(), pids.end());
    for (const pid_t pid : pids) {
        std::error_code fdError;  // others' descriptors are closed to us: skipped
        for (fs::directory_iterator it{procRoot / std::to_string(pid) / "fd", fdError}, end; !fdError && it != end;
             it.increment(fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(it->path(), linkError);
            // A link to a file or pipe gives nullopt, which never equals an inode.
            if (!linkError && socketInodeOfLink(target.string()) == inode) return pid;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<ListeningSocket> parseListeningSockets(std::string_view procNetText) {
    std::vector<ListeningSocket> sockets;
    std::istringstream lines{std::string{procNetText}};
    for (std::string line; std::getline(lines, line);) {
        if (auto socket = parseSocketLine(line)) sockets.push_back(*socket);
    }
    return sockets;
}

std::optional<std::uint64_t> socketInodeOfLink(std::string_view linkText) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!linkText.starts_with(kPrefix) || !linkText.ends_with(']')) return std::nullopt;
    linkText.remove_prefix(kPrefix.size());
    linkText.remove_suffix(1);
    return parseNumber<std::uint64_t>(linkText, 10);
}

bool addressBlocks(const IpBytes& bound, const IpBytes& wanted) {
    if (bound == wanted) return true;
    // A wildcard takes every address of its family; an IPv6 one (unless
    // IPv6-only, which /proc does not show) every IPv4 address too.
    if (isWildcard(bound)) return bound.size == wanted.size || bound.size == 16;
    const auto mapped = mappedIpv4(bound);
    return mapped && *mapped == wanted;
}

std::optional<PortHolder> findPortHolder(const fs::path& procRoot, const std::string& host, std::uint16_t port) {
    const auto wanted = addressFromText(host);
    if (!wanted) return std::nullopt;
    for (const char* table : {"tcp", "tcp6"}) {
        for (const ListeningSocket& socket : parseListeningSockets(wholeTextOf(procRoot / "net" / table))) {
            // The cheap tests come first, as the process search below walks the descriptors of one
            // pid after another. It runs once at most, because the first match returns.
            if (socket.port != port || !addressBlocks(socket.address, *wanted)) continue;
            PortHolder holder{.socket = socket, .pid = processHolding(procRoot, socket.inode), .command = {}};
            // Without a pid the command stays empty, and the caller still gets the socket with its
            // owner.
            if (holder.pid) holder.command = firstLineOf(procRoot / std::to_string(*holder.pid) / "comm");
            return holder;
        }
    }
    return std::nullopt;
}

}  // namespace display_ctl
