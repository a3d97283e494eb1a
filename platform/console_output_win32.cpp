// Standard output on Windows: the C runtime's stream, unbuffered.
#include <atomic>
#include <cstdio>

#include "platform/console_output_backend.h"

namespace platform::console_backend {
namespace {

std::atomic<bool>& abandoned() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

// Once abandoned, a call returns before it touches the stream. A short write counts as dropped, so
// closed is never reported here.
Written writeStandardOutput(std::string_view text) {
    if (abandoned().load()) return Written::dropped;
    const std::size_t count = std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return count == text.size() ? Written::all : Written::dropped;
}

// Only sets the flag; a write already past its check carries on.
void abandon() noexcept { abandoned().store(true); }

}  // namespace platform::console_backend
