// The programme's runner (`display_ctl programme run`): one look a tick at
// programme.txt, the pause, the image player's status entry, mode.txt and
// picture.bmp; the schedule (store/programme.h) says what to write; the mode is
// written and the picture played as `mode N` and `picture play NAME` do.
//
// How this works
// - The operator wins: the runner remembers what it wrote last (the mode's
//   text, picture.bmp's identity). Anything else found there is someone
//   else's; it holds until the programme's next change of that kind (the next
//   opening or closing for the mode, the next step for the picture), and the
//   status entry says so, and until when.
// - A programme.txt that turns bad is reported once (FILE:LINE: reason) and
//   the last good one goes on; a sound new one takes over at once.
// - A missing picture is skipped with one standard error line per episode.
// - The position goes to programme.state (replaced atomically) at each change
//   of step or pass and every few seconds of a step by time; the status entry
//   to programme.status in the runtime directory at every tick.
// The clocks come in with each tick, so tests drive it in-process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "display_ctl/store/programme.h"
#include "display_ctl/store/programme_status.h"
#include "platform/entry_reading.h"

namespace display_ctl {

class ProgrammeRunner {
public:
    // nullopt, with the reason on `err`, when programme.txt is missing or not sound.
    static std::optional<ProgrammeRunner> start(const std::filesystem::path& stateDir,
                                                const std::filesystem::path& runtimeDir, LocalCalendar calendar,
                                                std::ostream& err);

    // One look: what the schedule says at these clocks is written.
    void tick(std::int64_t wallSeconds, std::int64_t steadyMs);
    // The entry as it stands (renewed at each tick), and its last word.
    [[nodiscard]] const ProgrammeStatus& status() const noexcept { return status_; }
    void end();

    // A step by time writes its position at least this often.
    static constexpr std::int64_t kPositionEveryMs = 5000;

private:
    ProgrammeRunner(std::filesystem::path stateDir, std::filesystem::path runtimeDir, LocalCalendar calendar,
                    ProgrammeRun run, std::string programmeBytes, std::ostream& err);

    void reloadProgramme();
    std::optional<std::uint64_t> playerPass(std::int64_t wallMs) const;
    void writeMode(int mode);
    void play(std::size_t step);
    void notice();
    void savePosition(bool changed, std::int64_t steadyMs);
    void describe(std::int64_t wallSeconds);
    void publish();

    std::filesystem::path stateDir_;
    std::filesystem::path runtimeDir_;
    LocalCalendar calendar_;
    ProgrammeRun run_;
    std::ostream* err_;
    std::string programmeBytes_;  // the sound programme that runs
    std::string badBytes_;        // the bad one reported last
    std::optional<std::string> modeWritten_;
    std::optional<platform::EntryIdentity> pictureWritten_;
    bool modeOverridden_ = false;
    bool pictureOverridden_ = false;
    std::string savedPosition_;
    std::int64_t savedAtMs_ = 0;
    bool failing_ = false;  // the status entry could not be written: said once
    ProgrammeStatus status_;
};

}  // namespace display_ctl
