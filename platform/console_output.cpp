#include "platform/console_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/console_output_backend.h"

namespace platform {
namespace {

struct ConsoleState {
    std::mutex lock;                     // one line at a time, whichever thread prints it
    std::optional<std::string> capture;  // a test reads the output here
    std::mutex closedLock;
    std::function<void()> leaveWhenClosed;
    std::atomic<bool> closedSeen{false};
};

ConsoleState& console() {
    // Never destroyed: a thread may still print while main's statics go.
    static auto* state = new ConsoleState;
    return *state;
}

void reportClosed() {
    ConsoleState& state = console();
    if (state.closedSeen.exchange(true)) return;
    std::function<void()> leave;
    {
        const std::lock_guard lock(state.closedLock);
        leave = state.leaveWhenClosed;
    }
    console_backend::abandon();
    if (leave) leave();
}

// With the output lock held.
void writeLocked(ConsoleState& state, std::string_view text) {
    if (state.capture) {
        state.capture->append(text);
        return;
    }
    if (console_backend::writeStandardOutput(text) == console_backend::Written::closed) reportClosed();
}

std::string formatList(const char* format, std::va_list arguments) {
    std::va_list counting;
    va_copy(counting, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (length <= 0) return {};
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

void writeOutput(std::string_view text) {
    ConsoleState& state = console();
    const std::lock_guard lock(state.lock);
    writeLocked(state, text);
}

void printOutput(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = formatList(format, arguments);
    va_end(arguments);
    writeOutput(text);
}

std::string formatText(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::string text = formatList(format, arguments);
    va_end(arguments);
    return text;
}

OutputHold::OutputHold() : lock_(console().lock) {}
OutputHold::~OutputHold() = default;
void OutputHold::write(std::string_view text) { writeLocked(console(), text); }

void abandonOutput() noexcept { console_backend::abandon(); }

void onOutputClosed(std::function<void()> leave) {
    ConsoleState& state = console();
    const std::lock_guard lock(state.closedLock);
    state.leaveWhenClosed = std::move(leave);
}

OutputCapture::OutputCapture() {
    const std::lock_guard lock(console().lock);
    console().capture.emplace();
}

OutputCapture::~OutputCapture() {
    const std::lock_guard lock(console().lock);
    console().capture.reset();
}

std::string OutputCapture::text() const {
    const std::lock_guard lock(console().lock);
    return console().capture.value_or(std::string());
}

void OutputCapture::clear() {
    const std::lock_guard lock(console().lock);
    if (console().capture) console().capture->clear();
}

}  // namespace platform
