// Standard output of both programs: their documented lines and nothing else;
// and their standard error lines, kept in order with them.
//
// Principles of operation
// - Every line goes out through writeOutput()/printOutput(), whole and in one
//   piece, under one lock, so the lines of several threads never mix. A caller
//   that must keep a line together with other work (the bridge's Note On line
//   and its column change) holds an OutputHold across both.
// - Nothing is buffered here, unless an OutputBatch is open: then the lines
//   wait and leave together when it ends (the image player's row: one write
//   to standard output instead of six). Whatever may wait (a sleep, a poll for
//   the device) calls flushHeldOutput() first, so no line is held back while
//   the program waits; the way out writes what a batch still holds.
// - Standard output stays blocking: it belongs to the parent too. A reader
//   that takes nothing (a paused terminal, a stuck log reader) holds a writer
//   back, since every line of it is a message of the program's; but
//   abandonOutput() wakes every waiting writer and drops all later output, so
//   a stalled reader never keeps a signal from ending the program.
// - A reader that has gone (EPIPE) makes the process leave the way SIGPIPE
//   would have ended it, through the console control's exit path; the output
//   is dropped from then on.
// - Standard error's lines go out through writeDiagnostic()/printDiagnostic(),
//   under the same lock and after whatever a batch still holds, so a stream
//   that takes both (2>&1, the journal under the units) keeps the program's
//   order: a line that mirrors a standard output line never comes before it.
// - Tests read what a program would print with an OutputCapture in place.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Writes `text` (one or more whole lines) to standard output.
void writeOutput(std::string_view text);

// printf-formatted writeOutput.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void printOutput(const char* format, ...);

// printf-formatted text as a string, for lines assembled before printing.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string formatText(const char* format, ...);

// Writes `text` (one or more whole lines) to standard error, after the lines
// an open batch holds, under the output lock. Not while holding an OutputHold.
void writeDiagnostic(std::string_view text);

// printf-formatted writeDiagnostic.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void printDiagnostic(const char* format, ...);

// writeDiagnostic for a thread that must never wait for standard output (the
// status publisher, whose end the way out passes through before it abandons
// the output): the held lines go first when the output lock is free at once,
// and the line is written either way.
void writeDiagnosticWithoutWaiting(std::string_view text);

// The output lock held across several steps; write() prints under it.
class OutputHold {
public:
    OutputHold();
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;
    ~OutputHold();
    void write(std::string_view text);

private:
    std::unique_lock<std::mutex> lock_;
};

// The most a batch holds before it writes what it has.
inline constexpr std::size_t kHeldOutputLimit = 4096;

// While alive, lines printed (by any thread) are held and written in one piece
// when it ends, when they reach kHeldOutputLimit, or at flushHeldOutput().
class OutputBatch {
public:
    OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
    ~OutputBatch();
};

// Writes what an open batch holds; called before anything that may wait.
// Without a batch there is nothing held and it costs a lock.
void flushHeldOutput();

// On the way out: wakes every writer waiting for the reader, writes what the
// reader takes at once at most (a batch's held lines too), and drops every
// later line. Never waits for the output lock.
void abandonOutput() noexcept;

// Called once by the console control: what a closed standard output (EPIPE)
// should do, from whichever thread found it.
void onOutputClosed(std::function<void()> leave);

// While alive, standard output's lines are kept in text() instead.
class OutputCapture {
public:
    OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    ~OutputCapture();
    [[nodiscard]] std::string text() const;
    void clear();
};

}  // namespace platform
