// Windows MIDI input through WinMM.
//
// midiInOpen registers a callback function with the address of the system
// object below as its instance value; WinMM calls it on a thread of its own
// for every event of that input (MIM_OPEN, MIM_DATA, MIM_CLOSE, ...), and the
// callback hands each one on, code and parameters unchanged, to the program's
// MidiCallback. A short message arrives in param1 already packed as status,
// data1 and data2 in its low three bytes.
//
// Port numbers are WinMM device numbers (0 to midiInGetNumDevs() - 1), or the
// device whose name <state directory>/midi<n>.name gives. Coming back after an
// unplugged device is WatchedPortInput's work, as far as WinMM lets it be seen:
// an open input whose handle no longer has a device id, that WinMM closed
// without being asked (MIM_CLOSE), or whose name left the device list is
// closed, and the device is opened again by its name once it is listed again.
#include "devices/midi_in.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h leaves the multimedia API out under WIN32_LEAN_AND_MEAN.
#include <mmsystem.h>

#include <array>
#include <atomic>
#include <utility>

#include "devices/midi_name_entry.h"
#include "devices/midi_port_watch.h"
#include "platform/state_dir.h"

namespace devices {
namespace {

static_assert(kMidiData == MIM_DATA);

std::string midiErrorText(MMRESULT result) {
    std::array<char, MAXERRORLENGTH> text{};
    if (midiInGetErrorTextA(result, text.data(), static_cast<UINT>(text.size())) != MMSYSERR_NOERROR) {
        return "error " + std::to_string(result);
    }
    return std::string(text.data()) + " (error " + std::to_string(result) + ")";
}

std::vector<std::string> deviceNames() {
    std::vector<std::string> names;
    const UINT count = midiInGetNumDevs();
    for (UINT device = 0; device < count; ++device) {
        MIDIINCAPSA caps{};
        // A device that cannot describe itself keeps its place in the numbering.
        names.emplace_back(midiInGetDevCapsA(device, &caps, sizeof caps) == MMSYSERR_NOERROR ? caps.szPname : "");
    }
    return names;
}

class WinMmSystem final : public MidiPortSystem {
public:
    WinMmSystem() = default;
    WinMmSystem(const WinMmSystem&) = delete;
    WinMmSystem& operator=(const WinMmSystem&) = delete;
    ~WinMmSystem() override { closePort(); }

    std::optional<std::vector<std::string>> inputNames() override { return deviceNames(); }

    bool openPort(unsigned index, Delivery delivery, std::string& reason) override {
        closePort();
        delivery_ = std::move(delivery);
        closedByWinMm_ = false;
        HMIDIIN opened = nullptr;
        const MMRESULT result = midiInOpen(&opened, index, reinterpret_cast<DWORD_PTR>(&WinMmSystem::deliver),
                                           reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
        if (result != MMSYSERR_NOERROR) {
            reason = midiErrorText(result);
            return false;
        }
        handle_.store(opened);
        // Delivery is gated by the input's start() and stop(); WinMM delivers only once started.
        midiInStart(opened);
        return true;
    }

    void closePort() override {
        if (HMIDIIN handle = handle_.exchange(nullptr); handle != nullptr) {
            midiInStop(handle);
            midiInReset(handle);
            midiInClose(handle);
        }
    }

    bool portFailed() override { return closedByWinMm_ || !openDeviceId(); }

    // The WinMM device identifier of the open input, through midiInGetID.
    [[nodiscard]] std::optional<int> openDeviceId() const override {
        UINT id = 0;
        if (HMIDIIN handle = handle_.load(); handle != nullptr && midiInGetID(handle, &id) == MMSYSERR_NOERROR) {
            return static_cast<int>(id);
        }
        return std::nullopt;
    }

private:
    static void CALLBACK deliver(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                 DWORD_PTR param2) {
        auto* self = reinterpret_cast<WinMmSystem*>(instance);
        if (self == nullptr) return;
        // WinMM closing a handle that is still ours: its device went away.
        if (message == MIM_CLOSE && self->handle_.load() == handle) self->closedByWinMm_ = true;
        if (self->delivery_) {
            self->delivery_(message, static_cast<std::uint32_t>(param1), static_cast<std::uint32_t>(param2));
        }
    }

    Delivery delivery_;
    // Written by the opening thread, read by WinMM's callback thread and by a
    // console control handler that closes the input.
    std::atomic<HMIDIIN> handle_{nullptr};
    std::atomic<bool> closedByWinMm_{false};
};

}  // namespace

std::unique_ptr<MidiInput> MidiInput::open(int port, MidiCallback callback, std::string* error, MidiNotice notice) {
    if (port < 0) {
        if (error != nullptr) *error = "Cannot open MIDI input " + std::to_string(port) + " - no such port";
        return nullptr;
    }
    if (!notice) notice = printMidiNotice;
    WantedPort wanted{port, {}};
    const MidiEntryChoice choice = midiEntryFor(platform::stateDirectory(), port);
    if (choice.kind == MidiEntryChoice::Kind::name && choice.name.state == MidiNameEntry::State::unusable) {
        if (error != nullptr) *error = choice.name.reason;
        return nullptr;
    }
    if (choice.kind == MidiEntryChoice::Kind::name) wanted = WantedPort{std::nullopt, choice.name.name};
    WatchedPortSettings settings{port, wanted, PortNaming::plain, "WinMM", kMidiWatchInterval};
    return WatchedPortInput::open(std::make_unique<WinMmSystem>(), std::move(settings), std::move(callback),
                                  std::move(notice), error);
}

std::vector<MidiPortInfo> listSystemMidiInputs() {
    std::vector<MidiPortInfo> ports;
    for (auto& port : numberPorts(deviceNames(), PortNaming::plain)) {
        ports.push_back({port.number, std::move(port.name), {}});
    }
    return ports;
}

std::vector<MidiPortInfo> listMidiInputs() { return listSystemMidiInputs(); }

}  // namespace devices
