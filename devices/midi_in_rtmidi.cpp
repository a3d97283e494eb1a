// MIDI input from the ALSA sequencer through RtMidi.
//
// RtMidi reports every failure by throwing RtMidiError (and its automatic API
// choice throws when ALSA is missing instead of trying another), so every call
// is wrapped here and the ALSA API is asked for by name: a port that cannot be
// opened is a nullptr with a reason, never an exception. Finding the port, and
// finding it again after it left the sequencer, is WatchedPortInput's work;
// this file gives it the port list (through a sequencer client of its own,
// kept for the input's life) and opens one port at a time. RtMidi calls us on
// its own thread with the bytes of one message; messages of 1 to 3 bytes
// become one packed short message.
#include <filesystem>
#include <system_error>
#include <utility>

#include <rtmidi/RtMidi.h>

#include "devices/midi_in_posix.h"
#include "devices/midi_port_watch.h"

namespace devices::midi_backend {

namespace {

constexpr const char* kClientName = "midi_bridge";
constexpr const char* kSystemName = "ALSA sequencer";

// Without the sequencer device alsa-lib and RtMidi both print their own
// complaints on stderr before RtMidi throws; asking first keeps a machine
// without sound hardware quiet and gives one clear reason instead.
constexpr const char* kSequencerDevice = "/dev/snd/seq";

bool sequencerPresent() {
    std::error_code ignored;
    return std::filesystem::exists(kSequencerDevice, ignored);
}

class RtMidiSystem final : public MidiPortSystem {
public:
    // Throws RtMidiError when no sequencer client can be made.
    RtMidiSystem() : lister_(std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName)) {
        // A port that vanishes while the list is read is a warning, not output.
        lister_->setErrorCallback(&RtMidiSystem::onListError, this);
    }
    RtMidiSystem(const RtMidiSystem&) = delete;
    RtMidiSystem& operator=(const RtMidiSystem&) = delete;
    ~RtMidiSystem() override { closePort(); }

    std::optional<std::vector<std::string>> inputNames() override {
        listFailed_ = false;
        std::vector<std::string> names;
        try {
            const unsigned count = lister_->getPortCount();
            for (unsigned index = 0; index < count; ++index) names.push_back(lister_->getPortName(index));
        } catch (const RtMidiError&) {
            return std::nullopt;
        }
        if (listFailed_) return std::nullopt;
        return names;
    }

    bool openPort(unsigned index, Delivery delivery, std::string& reason) override {
        closePort();
        try {
            auto input = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
            input->ignoreTypes(true, true, true);
            delivery_ = std::move(delivery);
            input->setCallback(&RtMidiSystem::onMessage, this);
            // RtMidi starts its input thread here; it must not take console signals.
            const ConsoleSignalsBlocked blocked;
            input->openPort(index, kClientName);
            input_ = std::move(input);
            return true;
        } catch (const RtMidiError& failure) {
            reason = failure.getMessage();
            return false;
        }
    }

    void closePort() override {
        if (!input_) return;
        try {
            input_->cancelCallback();
            input_->closePort();
        } catch (const RtMidiError&) {
            // Closing is best effort: the port goes away with the object anyway.
        }
        input_.reset();
    }

private:
    // Registered with RtMidi; runs on RtMidi's input thread.
    static void onMessage(double /*deltaTime*/, std::vector<unsigned char>* bytes, void* self) {
        if (bytes == nullptr || bytes->empty() || bytes->size() > 3) return;
        std::uint32_t packed = 0;
        for (std::size_t i = 0; i < bytes->size(); ++i) packed |= static_cast<std::uint32_t>((*bytes)[i]) << (8U * i);
        static_cast<RtMidiSystem*>(self)->delivery_(kMidiData, packed, 0);
    }

    static void onListError(RtMidiError::Type /*type*/, const std::string& /*text*/, void* self) {
        static_cast<RtMidiSystem*>(self)->listFailed_ = true;
    }

    std::unique_ptr<RtMidiIn> lister_;
    std::unique_ptr<RtMidiIn> input_;
    Delivery delivery_;
    bool listFailed_ = false;
};

}  // namespace

std::unique_ptr<MidiInput> openSequencerInput(int port, const WantedPort& wanted, MidiCallback callback,
                                              MidiNotice notice, std::string* error) {
    if (!sequencerPresent()) {
        if (error) *error = std::string("No ALSA sequencer (") + kSequencerDevice + " is missing)";
        return nullptr;
    }
    std::unique_ptr<RtMidiSystem> system;
    try {
        system = std::make_unique<RtMidiSystem>();
    } catch (const RtMidiError& failure) {
        if (error) *error = "Cannot open the ALSA sequencer - " + failure.getMessage();
        return nullptr;
    }
    WatchedPortSettings settings{port, wanted, PortNaming::alsaSequencer, kSystemName, kMidiWatchInterval};
    return WatchedPortInput::open(std::move(system), std::move(settings), std::move(callback), std::move(notice),
                                  error);
}

std::vector<MidiPortInfo> listSequencerInputs() {
    std::vector<MidiPortInfo> ports;
    if (!sequencerPresent()) return ports;
    try {
        RtMidiSystem system;
        for (auto& port : numberPorts(system.inputNames().value_or(std::vector<std::string>{}),
                                      PortNaming::alsaSequencer)) {
            ports.push_back({port.number, std::move(port.name), std::move(port.address)});
        }
    } catch (const RtMidiError&) {
        // No sequencer: no sequencer ports to list.
    }
    return ports;
}

}  // namespace devices::midi_backend
