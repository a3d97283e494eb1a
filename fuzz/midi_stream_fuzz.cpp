// Feeds arbitrary bytes to the MIDI stream parser and checks what every
// delivered message must look like: a channel status and data bytes below 0x80.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "devices/midi_stream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    devices::MidiStreamParser parser;
    for (const std::uint32_t message : parser.feedAll(std::span(data, size))) {
        const unsigned status = message & 0xFFU;
        const unsigned data1 = (message >> 8U) & 0xFFU;
        const unsigned data2 = (message >> 16U) & 0xFFU;
        const bool oneDataByte = (status & 0xF0U) == 0xC0U || (status & 0xF0U) == 0xD0U;
        if (status < 0x80U || status >= 0xF0U || data1 >= 0x80U || data2 >= 0x80U || (message >> 24U) != 0 ||
            (oneDataByte && data2 != 0)) {
            std::abort();
        }
    }
    return 0;
}
