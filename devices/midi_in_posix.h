// The POSIX MIDI input backends behind MidiInput::open (midi_in_posix.cpp).
//
// - openStreamInput: <state directory>/midi<n>, a raw MIDI byte stream (FIFO or
//   character device), parsed by MidiStreamParser on a reader thread.
// - openSequencerInput / listSequencerInputs: the ALSA sequencer through RtMidi
//   (port by number or by name), or a stand-in that reports no sequencer when
//   built without RtMidi.
// Both reopen an input whose device went away, telling `notice` (one line when
// it goes, one when it is back).
// Every factory returns nullptr on failure with a one-line reason in `error`
// (when given); none throws.
#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "devices/midi_in.h"
#include "devices/midi_port_finder.h"

namespace devices::midi_backend {

std::unique_ptr<MidiInput> openStreamInput(int port, const std::filesystem::path& path, MidiCallback callback,
                                           MidiNotice notice, std::string* error);
std::unique_ptr<MidiInput> openSequencerInput(int port, const WantedPort& wanted, MidiCallback callback,
                                              MidiNotice notice, std::string* error);
std::vector<MidiPortInfo> listSequencerInputs();

// Keeps the console signals blocked in the calling thread while it lives, so
// that a MIDI thread started meanwhile never takes a Ctrl+C meant for the
// console control thread, whatever order the program starts things in.
class ConsoleSignalsBlocked {
public:
    ConsoleSignalsBlocked() noexcept {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~ConsoleSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    ConsoleSignalsBlocked(const ConsoleSignalsBlocked&) = delete;
    ConsoleSignalsBlocked& operator=(const ConsoleSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace devices::midi_backend
