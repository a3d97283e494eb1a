// What a port's read, write and close report (serial.h); shared by the port
// and by the POSIX line I/O beneath it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devices {

enum class ReadStatus { byte, timeout, deviceGone };

struct ByteRead {
    ReadStatus status = ReadStatus::timeout;
    std::uint8_t value = 0;
};

struct ChunkRead {
    ReadStatus status = ReadStatus::timeout;
    std::size_t count = 0;  // bytes stored when status == byte (at least 1)
};

enum class WriteStatus {
    written,
    deviceGone,
    stuck,  // the line took no bytes within the write deadline
};

enum class CloseResult {
    delivered,
    discarded,  // queued output had to be thrown away: it did not leave within its line time plus a second
};

}  // namespace devices
