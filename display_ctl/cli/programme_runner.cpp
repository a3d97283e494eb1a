/*
 * Carries the schedule's decisions out to the state directory. Each tick() feeds ProgrammeRun the
 * clocks, the player's pass and the pause, then writes the mode or plays the picture it asks for,
 * saves the position and renews the status entry. start() builds a runner only from a sound
 * programme; after that, bad files and failed writes are reported on the error stream and the
 * ticks go on. end() belongs after the last tick, as it marks the status entry ended.
 */
#include "display_ctl/cli/programme_runner.h"

#include <ostream>

#include "display_ctl/inspect/program_view.h"
#include "display_ctl/store/mode_reading.h"
#include "display_ctl/store/picture_library.h"
#include "display_ctl/store/state_files.h"
#include "platform/status_entry.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

constexpr platform::EntryRule kProgrammeRule{kProgrammeBound, true};

// nullopt covers every state but ok and tooBig, so callers cannot tell a missing file from an
// unreadable one. An oversized file still yields text for readProgramme() to judge.
std::optional<std::string> programmeBytes(const fs::path& path) {
    const platform::EntryReading reading = platform::readEntry(path, kProgrammeRule);
    if (reading.state != platform::EntryState::ok && reading.state != platform::EntryState::tooBig) return std::nullopt;
    // One byte past the bound makes it a fault of its own.
    return reading.state == platform::EntryState::tooBig ? reading.bytes + "\n" : reading.bytes;
}

void reportFaults(std::ostream& err, const fs::path& path, const ProgrammeReading& reading) {
    for (const ProgrammeFault& fault : reading.faults) {
        err << path.string() << ":" << fault.line << ": " << fault.reason << "\n";
    }
}

}  // namespace

// The saved position is optional: if its entry cannot be read, the run starts without one. A
// faulty programme ends the start, since there is no earlier one to go on with.
std::optional<ProgrammeRunner> ProgrammeRunner::start(const fs::path& stateDir, const fs::path& runtimeDir,
                                                      LocalCalendar calendar, std::ostream& err) {
    const fs::path path = stateDir / kProgrammeFileName;
    const auto bytes = programmeBytes(path);
    if (!bytes) {
        err << "display_ctl programme run: no programme to run (" << path.string()
            << " cannot be read; 'display_ctl programme set FILE' puts one in place)\n";
        return std::nullopt;
    }
    const ProgrammeReading reading = readProgramme(*bytes);
    if (!reading.sound()) {
        reportFaults(err, path, reading);
        return std::nullopt;
    }
    const platform::EntryReading saved =
        platform::readEntry(stateDir / kProgrammeStateFileName, {4096, false});
    std::optional<ProgrammePosition> position;
    if (saved.state == platform::EntryState::ok) position = parsePosition(saved.bytes);
    // `calendar` must be used here before the next line moves it away. The raw bytes go along as
    // the text reloadProgramme() compares with.
    ProgrammeRun run(reading.programme, position, calendar);
    return ProgrammeRunner(stateDir, runtimeDir, std::move(calendar), std::move(run), *bytes, err);
}

ProgrammeRunner::ProgrammeRunner(fs::path stateDir, fs::path runtimeDir, LocalCalendar calendar, ProgrammeRun run,
                                 std::string programmeBytes, std::ostream& err)
    : stateDir_(std::move(stateDir)),
      runtimeDir_(std::move(runtimeDir)),
      calendar_(std::move(calendar)),
      run_(std::move(run)),
      err_(&err),
      programmeBytes_(std::move(programmeBytes)) {
    const platform::ProcessIdentity self = platform::currentProcess();
    status_.pid = self.pid;
    status_.processStart = self.startTime;
    status_.startedAtMs = nowMs();
}

// Compares raw bytes, so an unchanged file is not parsed again at each tick. With A running, a bad
// B is reported once and kept in badBytes_; further ticks that read B return silently. When A
// comes back badBytes_ is cleared, so a second B is reported again.
void ProgrammeRunner::reloadProgramme() {
    const fs::path path = stateDir_ / kProgrammeFileName;
    const auto bytes = programmeBytes(path);
    if (!bytes) {
        if (badBytes_ != "\n(gone)") {
            *err_ << path.string() << ": cannot be read; the last good programme goes on\n";
            badBytes_ = "\n(gone)";
        }
        return;
    }
    if (*bytes == programmeBytes_) {
        badBytes_.clear();
        return;
    }
    if (*bytes == badBytes_) return;
    const ProgrammeReading reading = readProgramme(*bytes);
    if (!reading.sound()) {
        reportFaults(*err_, path, reading);
        *err_ << path.string() << ": the last good programme goes on\n";
        badBytes_ = *bytes;
        return;
    }
    programmeBytes_ = *bytes;
    badBytes_.clear();
    run_.replaceProgramme(reading.programme);
}

std::optional<std::uint64_t> ProgrammeRunner::playerPass(std::int64_t wallMs) const {
    // The pass counts while the player's process lives, whatever the clocks
    // say about its renewal (the calendar clock may be set, or faked).
    const ProgramView player = readProgramView(runtimeDir_, state::ProgramKind::player, wallMs);
    const bool alive = player.liveness == state::Liveness::running || player.liveness == state::Liveness::hung;
    if (!alive || !player.status) return std::nullopt;
    return player.status->pass;
}

// modeWritten_ keeps the newline, "2\n" for mode 2, because notice() compares it with the file's
// text. After a failed write both members stay as they were, still describing the last write that
// succeeded.
void ProgrammeRunner::writeMode(int mode) {
    const std::string content = std::to_string(mode) + "\n";
    const Status written = writeFileAtomically(stateDir_, kModeFileName, content);
    if (!written.ok()) {
        *err_ << "display_ctl programme: the mode cannot be written: " << written.error << "\n";
        return;
    }
    modeWritten_ = content;
    modeOverridden_ = false;
}

void ProgrammeRunner::play(std::size_t step) {
    const std::string& name = run_.programme().steps[step].picture;
    const Status played = playPicture(stateDir_, name);
    if (!played.ok()) {
        *err_ << "display_ctl programme: " << played.error << "; skipped\n";
        run_.playFailed();
        return;
    }
    // The identity is taken after playPicture() has put the picture in place; an earlier one would
    // make the next notice() take the runner's own picture for someone else's.
    const platform::EntryReading now = platform::examineEntry(stateDir_ / "picture.bmp", false);
    pictureWritten_ = now.identity;
    pictureOverridden_ = false;
}

// Only raises the flags; writeMode() and play() lower them. If the runner wrote "2\n" and a tick
// finds "3\n", putting 2 back by hand leaves the override standing until the runner's next mode
// write. Before a first successful write there is nothing to compare.
void ProgrammeRunner::notice() {
    // What another hand wrote since the runner's last write.
    if (modeWritten_) {
        const ModeReading mode = readMode(stateDir_);
        if (mode.text != *modeWritten_) modeOverridden_ = true;
    }
    if (pictureWritten_) {
        const platform::EntryReading now = platform::examineEntry(stateDir_ / "picture.bmp", false);
        if (now.state != platform::EntryState::ok || now.identity != *pictureWritten_) pictureOverridden_ = true;
    }
}

void ProgrammeRunner::savePosition(bool changed, std::int64_t steadyMs) {
    if (!changed && steadyMs - savedAtMs_ < kPositionEveryMs) return;
    const std::string text = formatPosition(run_.position());
    // Set before the write, so a failed one is tried again after kPositionEveryMs or at the next
    // change, not at each tick. savedPosition_ is set only on success, so that retry is not
    // dropped as a duplicate.
    savedAtMs_ = steadyMs;
    if (text == savedPosition_) return;
    const Status written = writeFileAtomically(stateDir_, kProgrammeStateFileName, text);
    if (!written.ok()) {
        *err_ << "display_ctl programme: the position cannot be kept: " << written.error << "\n";
        return;
    }
    savedPosition_ = text;
}

void ProgrammeRunner::tick(std::int64_t wallSeconds, std::int64_t steadyMs) {
    reloadProgramme();
    // Any state but missing counts as paused, whatever the file holds.
    const bool paused = platform::examineEntry(stateDir_ / kProgrammePauseFileName, false).state !=
                        platform::EntryState::missing;
    const ProgrammeMoment moment{wallSeconds, steadyMs, playerPass(wallSeconds * 1000), paused};
    const ProgrammeActions actions = run_.tick(moment, [this](const std::string& name) {
        return std::holds_alternative<CheckedBitmap>(readLibraryPicture(stateDir_, name));
    });
    for (const std::string& name : actions.missing) {
        *err_ << "display_ctl programme: no picture '" << name << "' in the library; skipped while it is missing\n";
    }
    // Looks before the runner writes, so that a successful write below clears a flag raised in
    // this same tick.
    notice();
    if (actions.mode) writeMode(*actions.mode);
    if (actions.play) play(*actions.play);
    savePosition(actions.positionChanged || actions.play.has_value(), steadyMs);
    describe(wallSeconds);
    publish();
}

void ProgrammeRunner::describe(std::int64_t wallSeconds) {
    status_.modeOverridden = modeOverridden_;
    status_.pictureOverridden = pictureOverridden_;
    describeProgramme(run_, calendar_, wallSeconds, status_);
}

void ProgrammeRunner::publish() {
    status_.renewedAtMs = nowMs();
    std::string reason;
    const fs::path path = runtimeDir_ / kProgrammeStatusFileName;
    if (platform::replaceEntryAtomically(path, formatProgrammeStatus(status_), &reason)) {
        if (failing_) *err_ << path.string() << ": the status entry is written again\n";
        failing_ = false;
    } else if (!failing_) {
        failing_ = true;
        *err_ << "the status entry cannot be written (" << reason << "); the programme goes on without it\n";
    }
}

void ProgrammeRunner::end() {
    // No clock comes in here: `true` skips the interval check, and savedAtMs_ is passed back to
    // itself.
    savePosition(true, savedAtMs_);
    status_.ended = true;
    publish();
}

}  // namespace display_ctl
