// What the console output needs from each platform: writing to the real
// standard output, and waking writers that wait for its reader.
#pragma once

#include <string_view>

namespace platform::console_backend {

enum class Written {
    all,
    dropped,  // the output was abandoned (or there is no standard output)
    closed,   // the reader has gone (EPIPE)
};

// Writes all of `text`, waiting for the reader as long as it takes, unless
// abandon() is called meanwhile: then only what the reader takes at once.
Written writeStandardOutput(std::string_view text);

// Wakes every waiting writer; from now on writes take no time.
void abandon() noexcept;

}  // namespace platform::console_backend
