// A MIDI input on a port-listing MIDI system (the ALSA sequencer through
// RtMidi, WinMM) that survives its device being unplugged and plugged in again.
//
// How it works
// - MidiPortSystem is one backend's access to its port list and to one open
//   input port; WatchedPortInput holds one and does the rest, so the same
//   logic serves every backend and is tested with a fake system.
// - Opening finds the wanted port (by number or by name, midi_port_finder.h)
//   in a fresh list and opens it; nothing found is a failed open.
// - Once started, a watcher thread looks about every kMidiWatchInterval: an
//   open port that failed, or that left the port list, is closed and reported
//   gone (one notice line); a lost port is looked for by its name in each fresh
//   list and, once it opens, reported back (one notice line). Between looks
//   the thread sleeps on a condition variable, so it never spins, and close()
//   wakes it at once.
// - Messages reach the MidiCallback from the system's thread while started;
//   deviceId() is the port number unless the system reports its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devices/midi_in.h"
#include "devices/midi_port_finder.h"

namespace devices {

inline constexpr std::chrono::milliseconds kMidiWatchInterval{250};

// The notice lines of an input that goes away and comes back.
std::string midiInputGoneLine(int port, const std::string& what, const std::string& why);
std::string midiInputBackLine(int port, const std::string& what);

class MidiPortSystem : public MidiPortList {
public:
    using Delivery = std::function<void(unsigned message, std::uint32_t param1, std::uint32_t param2)>;

    // Opens input `index` of the current list; from then on every message
    // goes to `delivery`, on a thread of the system. False with a reason when
    // it cannot be opened.
    virtual bool openPort(unsigned index, Delivery delivery, std::string& reason) = 0;
    // Closes the open port (if any); no delivery follows once it returns.
    virtual void closePort() = 0;
    // True once the open port has failed on its own (its device is gone).
    virtual bool portFailed() { return false; }
    // The system's identifier of the open port, when it has its own.
    [[nodiscard]] virtual std::optional<int> openDeviceId() const { return std::nullopt; }
};

struct WatchedPortSettings {
    int port = 0;  // the number the program asked for, and the default device id
    WantedPort wanted;
    PortNaming naming = PortNaming::alsaSequencer;
    std::string systemName;  // "ALSA sequencer", "WinMM"
    std::chrono::milliseconds interval = kMidiWatchInterval;
};

class WatchedPortInput final : public MidiInput {
public:
    // Nullptr with a one-line reason in `error` when the wanted port is not in
    // the list or cannot be opened.
    static std::unique_ptr<WatchedPortInput> open(std::unique_ptr<MidiPortSystem> system,
                                                  WatchedPortSettings settings, MidiCallback callback,
                                                  MidiNotice notice, std::string* error);

    WatchedPortInput(std::unique_ptr<MidiPortSystem> system, WatchedPortSettings settings, MidiCallback callback,
                     MidiNotice notice);
    WatchedPortInput(const WatchedPortInput&) = delete;
    WatchedPortInput& operator=(const WatchedPortInput&) = delete;
    ~WatchedPortInput() override;

    void start() override;
    void stop() override;
    void close() override;
    [[nodiscard]] int deviceId() const override;

private:
    bool openFirst(std::string& reason);
    bool openFound(const NumberedPort& port, std::string& reason);
    void watch();
    void lookOnce();
    [[nodiscard]] std::string portText(const NumberedPort& port) const;

    std::unique_ptr<MidiPortSystem> system_;
    WatchedPortSettings settings_;
    MidiCallback callback_;
    MidiNotice notice_;
    std::atomic<bool> delivering_{false};

    // Touched by the opening thread before the watcher starts, then by the
    // watcher alone, then by close() after it has ended.
    std::optional<NumberedPort> current_;  // the open port
    NumberedPort lost_;                    // the port to find again while none is open

    std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::thread watcher_;
};

}  // namespace devices
