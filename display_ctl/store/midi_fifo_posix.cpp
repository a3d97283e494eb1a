// The FIFO side of midi_note.h: making the stream midi<n> and writing a
// message into it, with the system's FIFO calls.
#include "display_ctl/store/midi_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/checked_open_posix.h"
#include "platform/posix_io.h"
#include "platform/unique_descriptor_posix.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kReaderRetryPause{10};

std::string failure(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

FifoResult ensureFifo(const fs::path& path) {
    // The operators' group reads and writes it (the bridge and the operator
    // are often different users), nobody else; whatever the umask, so the
    // mode is set again on the FIFO made, examined without opening it.
    constexpr mode_t kFifoMode = 0660;
    if (::mkfifo(path.c_str(), kFifoMode) == 0) {
        const platform::CheckedOpen made = platform::examineOnly(path, false);
        if (made.state == platform::EntryState::ok && made.entry.type == platform::EntryType::fifo) {
            const std::string procPath = "/proc/self/fd/" + std::to_string(made.descriptor.get());
            if (::chmod(procPath.c_str(), kFifoMode) != 0) {
                return {FifoOutcome::failed, failure("cannot set the mode of", path, errno)};
            }
        }
        return {FifoOutcome::created, {}};
    }
    if (errno != EEXIST) {
        return {FifoOutcome::failed, failure("cannot create the FIFO", path, errno)};
    }
    const platform::CheckedOpen there = platform::examineOnly(path, true);
    if (there.state != platform::EntryState::ok) {
        // A dangling link, for instance to an unplugged MIDI device.
        return {FifoOutcome::failed, failure("cannot use", path, there.error != 0 ? there.error : ENOENT)};
    }
    if (there.entry.type != platform::EntryType::fifo) {
        return {FifoOutcome::failed, path.string() + " exists and is not a FIFO (the bridge reads a device or file "
                                                     "there); remove it to feed notes from display_ctl"};
    }
    return {FifoOutcome::existed, {}};
}

SendResult sendToStream(const fs::path& path, const MidiMessage& message, std::chrono::milliseconds readerGrace) {
    const auto deadline = std::chrono::steady_clock::now() + readerGrace;
    platform::UniqueDescriptor fd;
    // Written only into a FIFO, decided on the descriptor that is then opened:
    // a link swapped in meanwhile, to a device or a file, is never written.
    const auto refuseAllButFifo = [](const platform::ExaminedEntry& entry) -> std::optional<std::string> {
        if (entry.type == platform::EntryType::fifo) return std::nullopt;
        return std::string("not a FIFO (") + platform::describeEntryType(entry.type) + "); nothing written";
    };
    for (;;) {
        platform::CheckedOpen opened = platform::openCheckedEntry(path, true, O_WRONLY | O_NONBLOCK, refuseAllButFifo);
        if (opened.state == platform::EntryState::notRegular) {
            return {SendOutcome::failed, opened.reason};
        }
        fd.reset(opened.descriptor.release());
        if (fd.valid()) {
            break;
        }
        if (opened.error != ENXIO) {
            return {SendOutcome::failed, failure("cannot open", path, opened.error != 0 ? opened.error : ENOENT)};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {SendOutcome::noReader, {}};
        }
        std::this_thread::sleep_for(kReaderRetryPause);
    }
    const ssize_t written = platform::writeRetrying(fd.get(), message.data(), message.size());
    if (written == static_cast<ssize_t>(message.size())) {
        return {SendOutcome::sent, {}};
    }
    if (written < 0 && errno == EAGAIN) {
        return {SendOutcome::failed, path.string() + " is full: the MIDI bridge is not reading it"};
    }
    if (written < 0 && errno == EPIPE) {
        return {SendOutcome::noReader, {}};
    }
    if (written >= 0) {
        return {SendOutcome::failed, "short write to " + path.string()};
    }
    return {SendOutcome::failed, failure("cannot write to", path, errno)};
}

}  // namespace display_ctl
