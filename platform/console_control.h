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

// Makes standard output reach its reader line by line, also when it is a pipe
// or a file, so that a log is complete and in order when a program is stopped.
// (POSIX: line buffering. Windows' C runtime treats line buffering as full
// buffering, so there standard output is unbuffered.)
void lineBufferStandardOutput();

}  // namespace platform
