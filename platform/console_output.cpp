#include "platform/console_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/console_output_backend.h"

namespace platform {
namespace {

struct ConsoleState {
    std::mutex lock;                     // one line at a time, whichever thread prints it
    std::optional<std::string> capture;  // a test reads the output here
    // Lines kept while an OutputBatch is open. Its own lock is never held
    // across a write, so the way out can always take it without waiting.
    std::mutex heldLock;
    std::string held;
    std::string writing;  // what a flush writes, under the output lock
    int batches = 0;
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
void writeNow(ConsoleState& state, std::string_view text) {
    if (state.capture) {
        state.capture->append(text);
        return;
    }
    if (console_backend::writeStandardOutput(text) == console_backend::Written::closed) reportClosed();
}

// With the output lock held. The two buffers trade places and keep their
// room, so that a row's lines cost no allocation once they have grown.
void flushLocked(ConsoleState& state) {
    {
        const std::lock_guard lock(state.heldLock);
        state.writing.swap(state.held);
    }
    if (!state.writing.empty()) writeNow(state, state.writing);
    state.writing.clear();
}

// With the output lock held. Inside a batch the line waits with the others.
void writeLocked(ConsoleState& state, std::string_view text) {
    if (state.batches == 0) {
        writeNow(state, text);
        return;
    }
    std::size_t heldBytes = 0;
    {
        const std::lock_guard lock(state.heldLock);
        state.held.append(text);
        heldBytes = state.held.size();
    }
    if (heldBytes >= kHeldOutputLimit) flushLocked(state);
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

void writeStandardError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void writeDiagnostic(std::string_view text) {
    ConsoleState& state = console();
    const std::lock_guard lock(state.lock);
    flushLocked(state);
    writeStandardError(text);
}

void printDiagnostic(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = formatList(format, arguments);
    va_end(arguments);
    writeDiagnostic(text);
}

void writeDiagnosticWithoutWaiting(std::string_view text) {
    ConsoleState& state = console();
    std::unique_lock lock(state.lock, std::try_to_lock);
    if (lock.owns_lock()) flushLocked(state);
    writeStandardError(text);
}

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

OutputBatch::OutputBatch() {
    ConsoleState& state = console();
    const std::lock_guard lock(state.lock);
    if (state.batches++ == 0 && state.writing.capacity() < kHeldOutputLimit) {
        state.writing.reserve(kHeldOutputLimit);
        const std::lock_guard held(state.heldLock);
        state.held.reserve(kHeldOutputLimit);
    }
}

OutputBatch::~OutputBatch() {
    ConsoleState& state = console();
    const std::lock_guard lock(state.lock);
    flushLocked(state);
    --state.batches;
}

void flushHeldOutput() {
    ConsoleState& state = console();
    const std::lock_guard lock(state.lock);
    flushLocked(state);
}

void abandonOutput() noexcept {
    console_backend::abandon();
    // Lines a batch still holds leave too, as far as the reader takes them at
    // once. The held lock is only ever held for a copy, never across a write.
    ConsoleState& state = console();
    std::string text;
    if (std::unique_lock lock(state.heldLock, std::try_to_lock); lock.owns_lock()) text = std::exchange(state.held, {});
    if (!text.empty()) console_backend::writeStandardOutput(text);
}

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
