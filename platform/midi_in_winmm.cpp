// Windows MIDI input through WinMM.
//
// midiInOpen registers a callback function with the address of the
// MidiInput object as its instance value; WinMM calls it on a thread of its
// own for every event of that input (MIM_OPEN, MIM_DATA, MIM_CLOSE, ...), and
// the callback hands each one on, code and parameters unchanged, to the
// program's MidiCallback. A short message arrives in param1 already packed as
// status, data1 and data2 in its low three bytes.
//
// Port numbers are WinMM device numbers (0 to midiInGetNumDevs() - 1).
#include "platform/midi_in.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h leaves the multimedia API out under WIN32_LEAN_AND_MEAN.
#include <mmsystem.h>

#include <array>
#include <atomic>
#include <utility>

namespace platform {
namespace {

static_assert(kMidiData == MIM_DATA);

std::string midiErrorText(MMRESULT result) {
    std::array<char, MAXERRORLENGTH> text{};
    if (midiInGetErrorTextA(result, text.data(), static_cast<UINT>(text.size())) != MMSYSERR_NOERROR) {
        return "error " + std::to_string(result);
    }
    return std::string(text.data()) + " (error " + std::to_string(result) + ")";
}

class WinMmInput final : public MidiInput {
public:
    WinMmInput(int port, MidiCallback callback) : port_(port), callback_(std::move(callback)) {}
    WinMmInput(const WinMmInput&) = delete;
    WinMmInput& operator=(const WinMmInput&) = delete;
    ~WinMmInput() override { close(); }

    // Returns MMSYSERR_NOERROR or the reason the input could not be opened.
    MMRESULT openDevice() {
        HMIDIIN opened = nullptr;
        const MMRESULT result =
            midiInOpen(&opened, static_cast<UINT>(port_), reinterpret_cast<DWORD_PTR>(&WinMmInput::deliver),
                       reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
        if (result == MMSYSERR_NOERROR) handle_.store(opened);
        return result;
    }

    void start() override {
        if (HMIDIIN handle = handle_.load(); handle != nullptr) midiInStart(handle);
    }

    void stop() override {
        if (HMIDIIN handle = handle_.load(); handle != nullptr) midiInStop(handle);
    }

    void close() override {
        if (HMIDIIN handle = handle_.exchange(nullptr); handle != nullptr) {
            midiInStop(handle);
            midiInReset(handle);
            midiInClose(handle);
        }
    }

    // The WinMM device identifier of the open input; the port number it was
    // opened with when the lookup fails (before the open has returned, or
    // after close).
    [[nodiscard]] int deviceId() const override {
        UINT id = 0;
        if (HMIDIIN handle = handle_.load();
            handle != nullptr && midiInGetID(handle, &id) == MMSYSERR_NOERROR) {
            return static_cast<int>(id);
        }
        return port_;
    }

private:
    static void CALLBACK deliver(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
        const auto* self = reinterpret_cast<const WinMmInput*>(instance);
        if (self != nullptr && self->callback_) {
            self->callback_(*self, message, static_cast<std::uint32_t>(param1), static_cast<std::uint32_t>(param2));
        }
    }

    int port_;
    MidiCallback callback_;
    // Written by the opening thread, read by WinMM's callback thread and by a
    // console control handler that closes the input.
    std::atomic<HMIDIIN> handle_{nullptr};
};

}  // namespace

std::unique_ptr<MidiInput> MidiInput::open(int port, MidiCallback callback, std::string* error) {
    if (port < 0) {
        if (error != nullptr) *error = "Cannot open MIDI input " + std::to_string(port) + " - no such port";
        return nullptr;
    }
    auto input = std::make_unique<WinMmInput>(port, std::move(callback));
    if (const MMRESULT result = input->openDevice(); result != MMSYSERR_NOERROR) {
        if (error != nullptr) *error = "Cannot open MIDI input " + std::to_string(port) + " - " + midiErrorText(result);
        return nullptr;
    }
    return input;
}

std::vector<MidiPortInfo> listMidiInputs() {
    std::vector<MidiPortInfo> ports;
    const UINT count = midiInGetNumDevs();
    for (UINT device = 0; device < count; ++device) {
        MIDIINCAPSA caps{};
        if (midiInGetDevCapsA(device, &caps, sizeof caps) == MMSYSERR_NOERROR) {
            ports.push_back(MidiPortInfo{static_cast<int>(device), std::string(caps.szPname)});
        }
    }
    return ports;
}

}  // namespace platform
