// MIDI input from the ALSA sequencer through RtMidi.
//
// RtMidi reports every failure by throwing RtMidiError (and its automatic API
// choice throws when ALSA is missing instead of trying another), so every call
// is wrapped here and the ALSA API is asked for by name: a port that cannot be
// opened is a nullptr with a reason, never an exception. Ports are numbered in
// RtMidi's order leaving out ALSA's own "Midi Through" ports, so port 0 is the
// first real input. RtMidi calls us on its own thread with the bytes of one
// message; messages of 1 to 3 bytes become one packed short message.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include <rtmidi/RtMidi.h>

#include "platform/midi_in_backends_posix.h"

namespace platform::midi_backend {

namespace {

constexpr const char* kClientName = "midi_bridge";

// Without the sequencer device alsa-lib and RtMidi both print their own
// complaints on stderr before RtMidi throws; asking first keeps a machine
// without sound hardware quiet and gives one clear reason instead.
constexpr const char* kSequencerDevice = "/dev/snd/seq";

bool sequencerPresent() {
    std::error_code ignored;
    return std::filesystem::exists(kSequencerDevice, ignored);
}

bool isThroughPort(const std::string& name) { return name.find("Midi Through") != std::string::npos; }

// RtMidi's port indices of the inputs we number 0, 1, 2, ... with their names.
std::vector<std::pair<unsigned, std::string>> realInputs(RtMidiIn& midi) {
    std::vector<std::pair<unsigned, std::string>> inputs;
    const unsigned count = midi.getPortCount();
    for (unsigned index = 0; index < count; ++index) {
        std::string name = midi.getPortName(index);
        if (!isThroughPort(name)) inputs.emplace_back(index, std::move(name));
    }
    return inputs;
}

class SequencerInput final : public MidiInput {
public:
    SequencerInput(int port, MidiCallback callback) : port_(port), callback_(std::move(callback)) {}
    SequencerInput(const SequencerInput&) = delete;
    SequencerInput& operator=(const SequencerInput&) = delete;
    ~SequencerInput() override { close(); }

    // RtMidi delivers from the moment its port is open; start() and stop() gate delivery.
    void start() override { delivering_ = true; }
    void stop() override { delivering_ = false; }

    void close() override {
        delivering_ = false;
        if (!midi_) return;
        try {
            midi_->cancelCallback();
            midi_->closePort();
        } catch (const RtMidiError&) {
            // Closing is best effort: the port goes away with the object anyway.
        }
        midi_.reset();
    }

    [[nodiscard]] int deviceId() const override { return port_; }

    // Throws RtMidiError when the port cannot be opened.
    void openPort(std::unique_ptr<RtMidiIn> midi, unsigned index) {
        midi_ = std::move(midi);
        midi_->setCallback(&SequencerInput::onMessage, this);
        // RtMidi starts its input thread here; it must not take console signals.
        const ConsoleSignalsBlocked blocked;
        midi_->openPort(index, kClientName);
    }

    // Registered with RtMidi; runs on RtMidi's input thread.
    static void onMessage(double /*deltaTime*/, std::vector<unsigned char>* bytes, void* self) {
        auto* input = static_cast<SequencerInput*>(self);
        if (bytes == nullptr || bytes->empty() || bytes->size() > 3 || !input->delivering_) return;
        std::uint32_t packed = 0;
        for (std::size_t i = 0; i < bytes->size(); ++i) packed |= static_cast<std::uint32_t>((*bytes)[i]) << (8U * i);
        input->callback_(*input, kMidiData, packed, 0);
    }

private:
    int port_;
    MidiCallback callback_;
    std::unique_ptr<RtMidiIn> midi_;
    std::atomic<bool> delivering_{false};
};

}  // namespace

std::unique_ptr<MidiInput> openSequencerInput(int port, MidiCallback callback, std::string* error) {
    if (!sequencerPresent()) {
        if (error) *error = std::string("No ALSA sequencer (") + kSequencerDevice + " is missing)";
        return nullptr;
    }
    try {
        auto midi = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
        const auto inputs = realInputs(*midi);
        if (port < 0 || static_cast<std::size_t>(port) >= inputs.size()) {
            if (error) *error = "No ALSA sequencer input port " + std::to_string(port);
            return nullptr;
        }
        midi->ignoreTypes(true, true, true);
        auto input = std::make_unique<SequencerInput>(port, std::move(callback));
        input->openPort(std::move(midi), inputs[static_cast<std::size_t>(port)].first);
        return input;
    } catch (const RtMidiError& failure) {
        if (error) *error = "Cannot open the ALSA sequencer - " + failure.getMessage();
        return nullptr;
    }
}

std::vector<MidiPortInfo> listSequencerInputs() {
    std::vector<MidiPortInfo> ports;
    if (!sequencerPresent()) return ports;
    try {
        RtMidiIn midi(RtMidi::LINUX_ALSA, kClientName);
        int number = 0;
        for (auto& [index, name] : realInputs(midi)) ports.push_back({number++, std::move(name)});
    } catch (const RtMidiError&) {
        // No sequencer: no sequencer ports to list.
    }
    return ports;
}

}  // namespace platform::midi_backend
