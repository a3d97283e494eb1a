// Windows console control: Ctrl+C, Ctrl+Break, closing the console window,
// log-off and shut-down reach the installed handler through
// SetConsoleCtrlHandler. Windows already calls the routine on a thread of its
// own, so the handler may stop and close the MIDI inputs from there.
//
// When the handler reports the event as not handled, standard output is
// flushed first and the next routine in the chain (the system's default one)
// then ends the process, as the event would have without us.
#include "devices/console_control.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>

namespace devices {
namespace {

ConsoleControlHandler& installedHandler() {
    static ConsoleControlHandler handler;
    return handler;
}

BOOL WINAPI consoleControlRoutine(DWORD event) {
    const ConsoleControlHandler& handler = installedHandler();
    const bool handled = handler ? handler(static_cast<int>(event)) : false;
    if (!handled) {
        std::cout.flush();
        std::fflush(stdout);
    }
    return handled ? TRUE : FALSE;
}

}  // namespace

void installConsoleControl(ConsoleControlHandler handler) {
    installedHandler() = std::move(handler);
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (SetConsoleCtrlHandler(consoleControlRoutine, TRUE) == FALSE) {
            std::fprintf(stderr, "Cannot install the console control handler - error %lu\n", GetLastError());
        }
    });
}

void exitProcess(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace devices
