/*
 * Copies text for a terminal, keeping line ends, printable ASCII and well-formed UTF-8 characters
 * and spelling out every other byte in hex. The scan moves on by a whole character when
 * printableSequenceAt accepts one, and by a single byte otherwise.
 */
#include "display_ctl/store/terminal_text.h"

#include <cstddef>
#include <cstdint>

namespace display_ctl {

namespace {

// Always two digits: the escape byte 27 becomes \x1b.
void appendEscaped(std::string& out, unsigned char byte) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
}

bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence of a printable character starting
// at `at` (a lead byte), or 0.
std::size_t printableSequenceAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only points
    // past U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if (!isContinuation(next)) return 0;
        // Each continuation byte adds six bits: c3 a9 gives 3, then 3 * 64 + 41 = 233, U+00E9.
        point = (point << 6) | (next & 0x3f);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    const bool surrogate = point >= 0xd800 && point <= 0xdfff;
    const bool c1Control = point >= 0x80 && point <= 0x9f;
    if (overlong || surrogate || c1Control || point > 0x10ffff) return 0;
    return length;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\n' || (byte >= 0x20 && byte < 0x7f)) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        if (const std::size_t length = byte >= 0x80 ? printableSequenceAt(text, at) : 0; length > 0) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        // Only one byte is consumed, so a valid character right after a broken sequence is still
        // found. The control U+009B, bytes c2 9b, comes out as \xc2\x9b.
        appendEscaped(out, byte);
        ++at;
    }
    return out;
}

}  // namespace display_ctl
