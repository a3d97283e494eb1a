// Console control: Ctrl+C, closing the console or a termination request.
//
// POSIX: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a
// dedicated signal thread (sigwait); no work happens in a signal handler. On a
// signal the thread calls the installed handler with the signal number; when
// the handler returns false (not handled) the thread takes the way out:
// standard output is abandoned (what the reader takes at once, nothing more),
// the serial ports are released (devices::releaseOpenPortsForExit), and the
// process ends by that signal itself. A handler that declines must not wait
// for standard output (abandonOutput() first). SIGPIPE is ignored; a closed
// standard output calls the handler with SIGPIPE and ends by SIGPIPE
// whatever it returns. Windows: SetConsoleCtrlHandler, same contract.
//
// installConsoleControl() must be called before any other thread is started,
// so that every thread inherits the blocked signal mask.
#pragma once

#include <functional>

namespace devices {

using ConsoleControlHandler = std::function<bool(int event)>;

void installConsoleControl(ConsoleControlHandler handler);

// Ends the process with `status` at once, without destroying statics that
// another thread (the signal thread, an input's thread) may still use. Waits
// for a signal's way out already under way, which ends the process itself.
[[noreturn]] void exitProcess(int status);

}  // namespace devices
