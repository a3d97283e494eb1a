/*
 * Places the operator's pattern in the state directory and reports what the mode file means to its
 * two readers. A file is written in full under a temporary name and then given its real one, so a
 * reader sees either no new file or a complete one. submitUserPattern repeats a check and a
 * placement attempt until the pending pattern is gone or the wait ends, and placeIfAbsent decides
 * between competing writers. On the mode side, readModeFile classifies the entry,
 * interpretModeContent reads its text and describeMode words the result.
 */
#include "display_ctl/state_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/posix_io.h"
#include "display_ctl/numbers.h"
#include "platform/unique_descriptor_posix.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// Readable by every user: the programs that read these files may run under
// another account than the operator's.
constexpr mode_t kStateFileMode = 0644;

std::string systemError(int error) { return std::strerror(error); }

// The error number comes in by value, so building the message cannot disturb it the way reading
// errno here could.
std::string describeFailure(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + systemError(error);
}

}  // namespace

// The temporary file is created in the target's own directory because neither rename nor link
// works across file systems. On failure the result is nullopt and `error` holds the message.
std::optional<PreparedFile> PreparedFile::prepare(const fs::path& dir, std::string_view name,
                                                  std::string_view content, std::string& error) {
    // The hidden name keeps the temporary file out of every program's way: no
    // program reads a name that starts with '.'.
    std::string hiddenName = ".";
    hiddenName.append(name).append(".XXXXXX");
    const std::string pattern = (dir / hiddenName).string();
    // mkostemp overwrites the X characters in place, so it needs a writable buffer ending in a
    // null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    platform::UniqueDescriptor fd{::mkostemp(buffer.data(), O_CLOEXEC)};
    if (!fd.valid()) {
        error = describeFailure("cannot create a file in", dir, errno);
        return std::nullopt;
    }
    // From here on `file` owns the temporary name: an early return runs its destructor, which
    // unlinks it.
    PreparedFile file{fs::path(buffer.data()), dir / name};
    // mkostemp creates the file with mode 0600, and fchmod widens it regardless of the umask. The
    // fsync comes before the renaming, since otherwise a power cut could leave the final name on a
    // file whose content never reached the disk.
    if (::fchmod(fd.get(), kStateFileMode) != 0 || !platform::writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
        error = describeFailure("cannot write", file.temporary_, errno);
        return std::nullopt;
    }
    // Closed explicitly so that an error reported only at close still stops the file from being
    // placed.
    if (!fd.close()) {
        error = describeFailure("cannot write", file.temporary_, errno);
        return std::nullopt;
    }
    return file;
}

// The moved-from object is marked as placed, so its destructor leaves the temporary file to the
// new owner. Without this, returning the file from prepare could delete it.
PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)),
      placed_(std::exchange(other.placed_, true)) {}

// An object that was never placed cleans up after itself, which covers a failed write, a failed
// rename and a target that already existed.
PreparedFile::~PreparedFile() {
    if (!placed_) {
        ::unlink(temporary_.c_str());
    }
}

void PreparedFile::syncDirectory() const {
    // Makes the new name itself survive a power cut; best effort, since the
    // file is already in place for every reader.
    const platform::UniqueDescriptor dirFd{::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dirFd.valid()) {
        ::fsync(dirFd.get());
    }
}

// rename swaps the name in one step, so a reader opening the target gets the old content or the
// new, never a mixture. An empty Status means success; after a failure placed_ stays false and the
// old target is untouched.
Status PreparedFile::replaceTarget() {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return {describeFailure("cannot rename a file to", target_, errno)};
    }
    placed_ = true;
    syncDirectory();
    return {};
}

// Existing targets are left alone. The kernel tests for the target and renames in a single
// operation, so of two writers racing for the name only one gets `placed`; the other gets
// `pending`.
PlacementResult PreparedFile::placeIfAbsent() {
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
        placed_ = true;
        syncDirectory();
        return {Placement::placed, {}};
    }
    if (errno == EEXIST) {
        return {Placement::pending, {}};
    }
    // Only these two errors mean that the exclusive rename is unsupported and lead to the
    // fallback; any other error is final.
    if (errno != EINVAL && errno != ENOSYS) {
        return {Placement::failed, describeFailure("cannot place", target_, errno)};
    }
    // The file system offers no exclusive rename; a hard link also fails when
    // the target exists, and unlinking the temporary name leaves one name.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) {
        // Another writer may have created the target since the rename attempt, which counts as
        // pending here too.
        if (errno == EEXIST) {
            return {Placement::pending, {}};
        }
        return {Placement::failed, describeFailure("cannot place", target_, errno)};
    }
    ::unlink(temporary_.c_str());
    placed_ = true;
    syncDirectory();
    return {Placement::placed, {}};
}

// Unlike placing a pattern, this replaces a file that already has the name.
Status writeFileAtomically(const fs::path& dir, std::string_view name, std::string_view content) {
    std::string error;
    auto file = PreparedFile::prepare(dir, name, content, error);
    if (!file) {
        return {error};
    }
    return file->replaceTarget();
}

// Two numbers form one text line, and bit 0 is the leftmost cell of its half. The pair 1, 2048
// gives '#', 22 dots and '#', as 2048 is bit 11. Bits above 11 are ignored, and the count of
// numbers must be even because each step reads a pair.
std::string renderUserPattern(const PatternNumbers& numbers) {
    constexpr int kBitsPerHalf = 12;
    std::string picture;
    for (std::size_t row = 0; row < numbers.size(); row += 2) {
        for (std::size_t half = 0; half < 2; ++half) {
            const auto bits = static_cast<unsigned>(numbers[row + half]);
            for (int bit = 0; bit < kBitsPerHalf; ++bit) {
                picture += (bits >> bit) & 1U ? '#' : '.';
            }
        }
        picture += '\n';
    }
    return picture;
}

// Words may be separated by any whitespace, so line breaks carry no meaning.
std::optional<PatternNumbers> parsePatternText(std::string_view text, std::string& error) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    // Checking the count first also keeps the index into `numbers` below within bounds.
    if (words.size() != kPatternNumbers) {
        error = "expected 16 numbers, found " + std::to_string(words.size());
        return std::nullopt;
    }
    PatternNumbers numbers{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string problem;
        const auto value = parseInteger(words[i], problem);
        if (!value) {
            // Positions are reported from 1, so the first word is "number 1".
            error = "number " + std::to_string(i + 1) + " '" + words[i] + "' " + problem;
            return std::nullopt;
        }
        numbers[i] = *value;
    }
    return numbers;
}

namespace {

// One attempt to place the pattern: writes it only while no pattern is
// pending, so that a long wait keeps no temporary file around (an operator
// who gives up with Ctrl+C leaves nothing behind).
PlacementResult tryPlacePattern(const fs::path& dir, const std::string& content, std::string& error) {
    // Anything other than a missing entry counts as pending. Another writer can still appear after
    // this test, which is why the last step is placeIfAbsent and not replaceTarget.
    if (platform::examineEntry(state::userPatternPath(dir), false).state != platform::EntryState::missing) {
        return {Placement::pending, {}};
    }
    auto file = PreparedFile::prepare(dir, kUserPatternFileName, content, error);
    if (!file) {
        return {Placement::failed, error};
    }
    return file->placeIfAbsent();
}

}  // namespace

namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 prints as
// "0640".
std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// getpwuid returns storage that a later call may overwrite, so the name is copied into a string at
// once. An id without an account is shown as its number.
std::string userNameOf(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}

std::string groupNameOf(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

// Whether the state directory's owner or group (the image player's service
// identity) or anybody may read a file of this owner, group and mode.
bool readableByPlayer(const struct stat& file, const struct stat& dir) {
    if ((file.st_mode & S_IROTH) != 0) return true;
    if (file.st_uid == dir.st_uid && (file.st_mode & S_IRUSR) != 0) return true;
    // With a directory of group 50, a file of another owner, group 50 and mode 0640 passes here;
    // with mode 0600 it does not.
    return file.st_gid == dir.st_gid && (file.st_mode & S_IRGRP) != 0;
}

}  // namespace

// Returns nullopt when nothing stands in the way, otherwise the message for the operator. The
// entry's own refusal comes first, and permissions are considered only after it.
std::optional<std::string> userPatternRefusal(const fs::path& dir) {
    if (auto refusal = state::userPatternEntryRefusal(dir)) return refusal;
    const fs::path path = state::userPatternPath(dir);
    struct stat file {};
    struct stat directory {};
    // lstat looks at the entry itself instead of following a link, while stat follows one for the
    // directory. A missing pattern ends here as no refusal.
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || ::stat(dir.c_str(), &directory) != 0) {
        return std::nullopt;
    }
    if (readableByPlayer(file, directory)) return std::nullopt;
    return path.string() + " (owner " + userNameOf(file.st_uid) + ", group " + groupNameOf(file.st_gid) + ", mode " +
           octalMode(file.st_mode) + ") cannot be read by the image player (it runs as " +
           userNameOf(directory.st_uid) + ":" + groupNameOf(directory.st_gid) +
           "); it stays pending until it can be read: sudo chgrp " + groupNameOf(directory.st_gid) + " " +
           path.string() + " && sudo chmod g+r " + path.string() + " (or remove it)";
}

// Without a limit there is a single attempt and a pending pattern is refused at once. With a
// limit, even zero, at least one attempt is made before timedOut.
SubmitResult submitUserPattern(const fs::path& dir, const PatternNumbers& numbers, const WaitPolicy& policy,
                               const std::function<void()>& onWaiting) {
    const std::string content = formatUserPattern(numbers);
    // The steady clock keeps the wait independent of changes to the system time. When no limit is
    // set, this value is never consulted.
    const auto deadline = std::chrono::steady_clock::now() + policy.limit.value_or(std::chrono::milliseconds{0});
    bool announced = false;
    for (;;) {
        // Repeated on every round, so a wait also ends if the pending entry turns into one the
        // player cannot read. That case is returned as refusedNotRegular as well.
        if (auto refusal = userPatternRefusal(dir)) {
            return {SubmitOutcome::refusedNotRegular, std::move(*refusal)};
        }
        std::string error;
        const PlacementResult placement = tryPlacePattern(dir, content, error);
        if (placement.outcome == Placement::placed) {
            return {SubmitOutcome::submitted, {}};
        }
        if (placement.outcome == Placement::failed) {
            return {SubmitOutcome::failed, placement.error};
        }
        if (!policy.limit) {
            return {SubmitOutcome::refusedPending, {}};
        }
        // The deadline is tested between sleeps, so the wait can overrun it. With a limit of 1000
        // ms and a poll interval of 300 ms, attempts fall at about 0, 300, 600, 900 and 1200 ms.
        if (std::chrono::steady_clock::now() >= deadline) {
            return {SubmitOutcome::timedOut, {}};
        }
        // `announced` limits the callback to one call per submission, and it is skipped when the
        // pattern is placed at the first attempt.
        if (!announced && onWaiting) {
            onWaiting();
        }
        announced = true;
        std::this_thread::sleep_for(policy.pollInterval);
    }
}

// The two readers are modelled separately: the bridge goes by the first byte, the player by the
// integer. They can disagree, so neither result is derived from the other.
ModeReading interpretModeContent(std::string_view content) {
    ModeReading reading;
    reading.bridgeLive = state::isLiveModeByte(state::modeFirstByte(content));
    if (const auto value = state::modeInteger(content)) {
        reading.state = ModeFileState::integer;
        reading.playerMode = *value;
    } else {
        reading.state = ModeFileState::noInteger;
        reading.playerMode = -1;
    }
    return reading;
}

ModeReading readModeFile(const fs::path& path) {
    const platform::EntryReading entry = platform::readEntry(path, state::kModeRule);
    const std::optional<std::string> text = state::modeTextOf(entry);
    ModeReading reading;
    if (!text) {
        // No text means that there is nothing to interpret, and only the entry's state tells an
        // absent file from one that could not be opened.
        reading.state = entry.state == platform::EntryState::missing ? ModeFileState::missing : ModeFileState::unopenable;
        reading.reason = entry.reason;
        return reading;
    }
    // This test must precede the interpretation, or the text given for such an entry would be
    // reported as the content of a real file.
    if (entry.state == platform::EntryState::notRegular) {
        reading.state = ModeFileState::notRegular;
        reading.reason = entry.reason;
        return reading;
    }
    ModeReading content = interpretModeContent(*text);
    content.text = *text;
    return content;
}

std::string describeMode(const ModeReading& reading, const fs::path& path) {
    const std::string bridgeStops = "; the image player waits and the MIDI bridge stops";
    switch (reading.state) {
    case ModeFileState::missing:
        return "missing file: both held (" + path.string() + " does not exist" + bridgeStops + ")";
    case ModeFileState::unopenable:
        return "unreadable file: both held (" + reading.reason + bridgeStops + ")";
    case ModeFileState::notRegular:
        return "not a file: both held (" + reading.reason +
               "; it is never opened and reads as empty: the image player reads -1, the MIDI bridge is not live)";
    case ModeFileState::noInteger:
        return reading.bridgeLive ? "unreadable content: live (MIDI bridge) (the image player reads -1)"
                                  : "unreadable content: both held (no integer in " + path.string() +
                                        "; the image player reads -1)";
    case ModeFileState::integer:
        break;
    }
    // Only the integer state gets past the switch, so playerMode holds a number read from the
    // file.
    const std::string value = std::to_string(reading.playerMode);
    if (reading.playerMode == 0) {
        return value + ": image player";
    }
    if (reading.bridgeLive) {
        return value + ": live (MIDI bridge)";
    }
    // `value` is the printed integer, not the file's text, so a leading blank or plus sign is
    // gone. Other numbers starting with 1, such as 12 read from " 12", get this explanation too.
    if (value.front() == '1') {
        // " 1" or "+1": the player reads 1, but the bridge reads only the
        // first character, which is not '1'.
        return value + ": both held (the MIDI bridge reads only the first character, which is not '1')";
    }
    return value + ": both held";
}

}  // namespace display_ctl
