/*
 * Owns the master of a pseudo-terminal, an inotify watch on its slave and the symbolic link that
 * names it. create() puts the object together step by step, publish() and unpublish() manage the
 * link, and release() undoes everything for both the destructor and move assignment. A descriptor
 * of -1 or an empty link path marks a part that is not there, so a partly built object can be
 * destroyed like a complete one.
 */
#include "display_sim/pseudo_terminal.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace display_sim {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<PseudoTerminal> PseudoTerminal::create(std::optional<unsigned> slavePermissions, std::string* error) {
    const auto fail = [&](const std::string& why) -> std::optional<PseudoTerminal> {
        if (error) *error = why;
        return std::nullopt;
    };
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail(systemError("cannot create a pseudo-terminal"));
    // Wrapped at once, so that each later failure return closes what has been opened so far
    // through the destructor. The error text is built before that, while errno still belongs to
    // the failed call.
    PseudoTerminal pty(master, {});
    // The slave cannot be opened until it is unlocked, so this comes before the open below.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail(systemError("cannot unlock the pseudo-terminal"));
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof name) != 0) return fail(systemError("cannot name the pseudo-terminal"));
    pty.slave_ = name;
    // Follows grantpt, which may set the slave's mode itself and would undo an earlier change.
    if (slavePermissions && ::chmod(name, static_cast<mode_t>(*slavePermissions)) != 0) {
        return fail(systemError(std::string("cannot set permissions of ") + name));
    }
    // Arms hang-up reporting on the master (see the header).
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return fail(systemError(std::string("cannot open ") + name));
    ::close(slave);
    // Stored in the object before the check, so the descriptor is closed even if adding the watch
    // fails.
    pty.watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pty.watch_ < 0 || ::inotify_add_watch(pty.watch_, name, IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        return fail(systemError(std::string("cannot watch ") + name));
    }
    // F_SETFL replaces the status flags, so the current ones are read first and kept.
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(systemError("cannot make the pseudo-terminal non-blocking"));
    }
    return pty;
}

// The source is left with -1 and empty paths; otherwise its destructor would close descriptors now
// in use here and remove the link.
PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      watch_(std::exchange(other.watch_, -1)),
      slave_(std::exchange(other.slave_, {})),
      link_(std::exchange(other.link_, {})) {}

PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
    if (this != &other) {
        release();
        master_ = std::exchange(other.master_, -1);
        watch_ = std::exchange(other.watch_, -1);
        slave_ = std::exchange(other.slave_, {});
        link_ = std::exchange(other.link_, {});
    }
    return *this;
}

PseudoTerminal::~PseudoTerminal() { release(); }

// The link goes first, so that no host finds the name leading to a closed terminal. Resetting the
// descriptors makes a repeated call harmless.
void PseudoTerminal::release() noexcept {
    unpublish();
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

bool PseudoTerminal::publish(const std::filesystem::path& link, std::string* error) {
    // Whether the entry may be replaced is PortEntry's decision, made before.
    std::error_code code;
    std::filesystem::path temporary = link;
    temporary += ".sim-" + std::to_string(::getpid());
    // symlink does not overwrite, so a leftover of the same name has to go. The result is not
    // checked, as symlink reports the problem if the name is still taken.
    std::filesystem::remove(temporary, code);
    if (::symlink(slave_.c_str(), temporary.c_str()) != 0) {
        if (error) *error = systemError("cannot create " + temporary.string());
        return false;
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        if (error) *error = systemError("cannot publish " + link.string());
        ::unlink(temporary.c_str());
        return false;
    }
    // Set only after the rename has succeeded, so unpublish() has nothing to do after a failed
    // attempt.
    link_ = link;
    return true;
}

void PseudoTerminal::unpublish() noexcept {
    if (link_.empty()) return;
    // Leave the entry alone if someone has since pointed it elsewhere.
    std::error_code code;
    // Compares the stored link text with slave_, the same text publish() wrote. If the link cannot
    // be read, nothing is removed.
    if (std::filesystem::read_symlink(link_, code) == slave_ && !code) std::filesystem::remove(link_, code);
    link_.clear();
}

}  // namespace display_sim
