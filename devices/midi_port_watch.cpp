/*
 * Keeps one MIDI input working while its port disappears and returns. open() makes the first
 * connection on the caller's thread; start() then launches one thread that runs lookOnce() at
 * every interval until close() ends it. Whether current_ is set decides what a look does: check
 * the open port, or search for lost_. First and later openings both go through openFound(), so
 * messages reach the callback the same way after a reconnection.
 */
#include "devices/midi_port_watch.h"

#include "platform/console_output.h"

#include <utility>

namespace devices {

void printMidiNotice(const std::string& line) { platform::writeDiagnostic(line + "\n"); }

std::string midiInputGoneLine(int port, const std::string& what, const std::string& why) {
    return "MIDI input " + std::to_string(port) + " went away (" + what + ": " + why +
           "); waiting for it to come back";
}

std::string midiInputBackLine(int port, const std::string& what) {
    return "MIDI input " + std::to_string(port) + " is back (" + what + ")";
}

std::unique_ptr<WatchedPortInput> WatchedPortInput::open(std::unique_ptr<MidiPortSystem> system,
                                                         WatchedPortSettings settings, MidiCallback callback,
                                                         MidiNotice notice, std::string* error) {
    auto input = std::make_unique<WatchedPortInput>(std::move(system), std::move(settings), std::move(callback),
                                                    std::move(notice));
    std::string reason;
    if (!input->openFirst(reason)) {
        if (error) *error = reason;
        return nullptr;
    }
    return input;
}

WatchedPortInput::WatchedPortInput(std::unique_ptr<MidiPortSystem> system, WatchedPortSettings settings,
                                   MidiCallback callback, MidiNotice notice)
    : system_(std::move(system)),
      settings_(std::move(settings)),
      callback_(std::move(callback)),
      notice_(std::move(notice)) {}

WatchedPortInput::~WatchedPortInput() { close(); }

bool WatchedPortInput::openFirst(std::string& reason) {
    const auto names = system_->inputNames();
    if (!names) {
        reason = "Cannot list the " + settings_.systemName + " input ports";
        return false;
    }
    const auto found = findWanted(numberPorts(*names, settings_.naming), settings_.wanted);
    if (!found) {
        reason = "No " + settings_.systemName + " input port with the " + settings_.wanted.describe();
        return false;
    }
    if (!openFound(*found, reason)) {
        reason = "Cannot open " + portText(*found) + " - " + reason;
        return false;
    }
    return true;
}

bool WatchedPortInput::openFound(const NumberedPort& port, std::string& reason) {
    const bool opened = system_->openPort(
        port.index,
        [this](unsigned message, std::uint32_t param1, std::uint32_t param2) {
            // stop() leaves the port open, so messages arriving then are dropped here, not kept
            // for the next start(). The lambda holds `this`, so the port has to be closed before
            // the object dies; the destructor's close() sees to that.
            if (delivering_) callback_(*this, message, param1, param2);
        },
        reason);
    if (opened) current_ = port;
    return opened;
}

void WatchedPortInput::start() {
    delivering_ = true;
    const std::scoped_lock lock(mutex_);
    // After a stop() the watcher is still running, so start() only turns delivery on again; after
    // close() no new thread is made.
    if (!watcher_.joinable() && !closing_) watcher_ = std::thread([this] { watch(); });
}

void WatchedPortInput::stop() { delivering_ = false; }

void WatchedPortInput::close() {
    delivering_ = false;
    {
        const std::scoped_lock lock(mutex_);
        if (closing_) return;
        // Set under the mutex, so the watcher cannot miss it between testing the flag and going to
        // sleep.
        closing_ = true;
    }
    wake_.notify_all();
    // The join comes first because the watcher uses system_ and current_ without the lock.
    if (watcher_.joinable()) watcher_.join();
    system_->closePort();
    current_.reset();
}

int WatchedPortInput::deviceId() const { return system_->openDeviceId().value_or(settings_.port); }

void WatchedPortInput::watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, settings_.interval, [this] { return closing_; })) {
        // Unlocked during the look, so close() can set closing_ while a listing or notice is in
        // progress. wait_for tests the flag before it sleeps, so a wake-up sent meanwhile is not
        // lost.
        lock.unlock();
        lookOnce();
        lock.lock();
    }
}

void WatchedPortInput::lookOnce() {
    if (current_) {
        std::string why;
        if (system_->portFailed()) {
            why = "its device failed";
        } else if (const auto names = system_->inputNames();
                   names && !stillListed(numberPorts(*names, settings_.naming), *current_)) {
            why = "it left the port list";
        }
        // A list that could not be read also leaves `why` empty: the port is kept and checked
        // again at the next look.
        if (why.empty()) return;
        system_->closePort();
        lost_ = *std::exchange(current_, std::nullopt);
        if (notice_) notice_(midiInputGoneLine(settings_.port, portText(lost_), why));
        return;
    }
    const auto names = system_->inputNames();
    if (!names) return;
    const auto found = findAgain(numberPorts(*names, settings_.naming), lost_);
    std::string ignored;  // a port that does not open yet is tried again at the next look
    // openFound() stores the port as found now, so later looks compare against its new entry.
    if (!found || !openFound(*found, ignored)) return;
    if (notice_) notice_(midiInputBackLine(settings_.port, portText(*found)));
}

std::string WatchedPortInput::portText(const NumberedPort& port) const {
    return settings_.systemName + " port " + describePort(port);
}

}  // namespace devices
