// Console control: Ctrl+C, closing the console or a termination request.
//
// POSIX: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a
// dedicated signal thread (sigwait); no work happens in a signal handler. On a
// signal the thread calls the installed handler with the signal number; when
// the handler returns false (not handled) the process flushes standard output,
// releases its serial ports (platform::releaseOpenPortsForExit) and ends as it
// would have by that signal. Windows: SetConsoleCtrlHandler, same contract.
//
// installConsoleControl() must be called before any other thread is started,
// so that every thread inherits the blocked signal mask.
#pragma once

#include <functional>

namespace platform {

using ConsoleControlHandler = std::function<bool(int event)>;

void installConsoleControl(ConsoleControlHandler handler);

}  // namespace platform
