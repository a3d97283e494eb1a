// The simulator's end of a pseudo-terminal, published under a port name.
//
// How this works
// - create() makes a master/slave pair (posix_openpt, grantpt, unlockpt). The
//   slave keeps the kernel's default (cooked) settings: making it raw is the
//   host program's job, and that is part of what the simulator checks.
// - The master is non-blocking; the simulator never keeps the slave open. The
//   slave is opened and closed once at creation, because Linux reports a
//   hang-up on the master (POLLHUP: "nobody holds the port") only after the
//   slave has been closed at least once.
// - watchFd() is an inotify descriptor (non-blocking) that reports every open,
//   every write (IN_MODIFY) and every close of the slave, in one order. A host
//   that closes the port and opens it again at once (the image player between
//   its last row and the performance readout) would slip between two looks at
//   POLLHUP; the events do not, and they tell which open a write belongs to.
//   The watch starts after the simulator's own open and close.
// - publish() makes <state dir>/<name> a symbolic link to the slave (created
//   beside it and renamed over any stale link, so a host never sees it
//   missing); unpublish() removes the link if it still points to this slave.
//   Whether the entry may be replaced, and putting back what was there, is
//   PortEntry's part (port_entry.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace display_sim {

class PseudoTerminal {
public:
    // `slavePermissions`, when given, is applied to the slave device (0666
    // lets an ordinary user's program open it). nullopt + `error` on failure.
    static std::optional<PseudoTerminal> create(std::optional<unsigned> slavePermissions, std::string* error);

    PseudoTerminal(PseudoTerminal&& other) noexcept;
    PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal();  // unpublishes, then closes the master: hosts see a hang-up

    [[nodiscard]] int masterFd() const noexcept { return master_; }
    [[nodiscard]] int watchFd() const noexcept { return watch_; }
    [[nodiscard]] const std::filesystem::path& slavePath() const noexcept { return slave_; }
    [[nodiscard]] const std::filesystem::path& linkPath() const noexcept { return link_; }

    // Returns false (and fills `error`) when the link cannot be made.
    bool publish(const std::filesystem::path& link, std::string* error);
    void unpublish() noexcept;

private:
    PseudoTerminal(int master, std::filesystem::path slave) noexcept : master_(master), slave_(std::move(slave)) {}
    void release() noexcept;

    int master_ = -1;
    int watch_ = -1;
    std::filesystem::path slave_;
    std::filesystem::path link_;  // empty while not published
};

}  // namespace display_sim
