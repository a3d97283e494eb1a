/*
 * Places mode files, links and user patterns in a directory, and turns patterns into text and
 * back. Each write first opens the directory as a PlacementDirectory and hands it to a platform
 * call, whose error text becomes the result, empty for success. A pattern submission repeats a
 * refusal check and one placement attempt, sleeping in between, until it succeeds, fails or gives
 * up. Between rounds only the entry in the directory tells whether a pattern is pending, so
 * another program can end the wait by removing it.
 */
#include "display_ctl/store/state_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "display_ctl/store/file_facts_posix.h"
#include "display_ctl/store/numbers.h"
#include "platform/file_placement.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// The directory a file is placed in; a failure to open it reads as the
// failure to create the file there.
platform::PlacementDirectory openForPlacing(const fs::path& dir, std::string& error) {
    // Filled by open and read only when the directory is not valid; error stays untouched on
    // success.
    int cause = 0;
    platform::PlacementDirectory opened = platform::PlacementDirectory::open(dir, cause);
    if (!opened.valid()) error = "cannot create a file in " + dir.string() + ": " + std::strerror(cause);
    return opened;
}

}  // namespace

Status writeFileAtomically(const fs::path& dir, std::string_view name, std::string_view content) {
    std::string error;
    const platform::PlacementDirectory placing = openForPlacing(dir, error);
    if (!placing.valid()) return {error};
    // The default rule lets the new file take the place of an old one, unlike the rule in
    // tryPlacePattern.
    return {platform::placeFile(placing, name, content, platform::PlacementRule{}).error};
}

std::string modeFileText(int mode) { return std::to_string(mode) + "\n"; }

Status setMode(const fs::path& stateDir, int mode) {
    return writeFileAtomically(stateDir, kModeFileName, modeFileText(mode));
}

// Opens the directory itself rather than through openForPlacing, so that the failure text speaks
// of a link and not of a file.
Status placeLink(const fs::path& dir, const std::string& name, const fs::path& target) {
    int cause = 0;
    const platform::PlacementDirectory placing = platform::PlacementDirectory::open(dir, cause);
    if (!placing.valid()) return {"cannot make a link in " + dir.string() + ": " + std::strerror(cause)};
    return {platform::placeSymbolicLink(placing, name, target).error};
}

std::string renderUserPattern(const PatternNumbers& numbers) {
    constexpr int kBitsPerHalf = 12;
    std::string picture;
    // Two numbers make one row: the even index gives columns 0 to 11, the odd one columns 12 to
    // 23. Numbers 0 and 1 are the top row, 14 and 15 the bottom one.
    for (std::size_t row = 0; row < numbers.size(); row += 2) {
        for (std::size_t half = 0; half < 2; ++half) {
            // Unsigned, so that the shifts below work on plain bits for a negative number too: -1
            // lights all twelve columns of its half.
            const auto bits = static_cast<unsigned>(numbers[row + half]);
            for (int bit = 0; bit < kBitsPerHalf; ++bit) {
                // The lowest bit is the leftmost column: 2049 (bits 0 and 11) gives
                // "#..........#".
                picture += (bits >> bit) & 1U ? '#' : '.';
            }
        }
        picture += '\n';
    }
    return picture;
}

std::optional<PatternNumbers> parsePatternText(std::string_view text, std::string& error) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    // The count is checked before any word is converted, so a text of the wrong length is reported
    // as such even if it also holds a word that is no number. It also keeps the index into numbers
    // below within its bounds.
    if (words.size() != kPatternNumbers) {
        error = "expected 16 numbers, found " + std::to_string(words.size());
        return std::nullopt;
    }
    PatternNumbers numbers{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string problem;
        const auto value = parseInteger(words[i], problem);
        if (!value) {
            // Positions count from 1 for the reader: a bad third word is reported as number 3.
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
platform::PlacementResult tryPlacePattern(const fs::path& dir, const std::string& content) {
    // Any state but missing counts as taken, and the caller then decides whether to wait.
    if (platform::examineEntry(state::userPatternPath(dir), false).state != platform::EntryState::missing) {
        return {platform::Placement::nameTaken, {}};
    }
    std::string error;
    const platform::PlacementDirectory placing = openForPlacing(dir, error);
    if (!placing.valid()) return {platform::Placement::failed, error};
    // The check above only spares a needless temporary file. Another writer may place a pattern
    // after it, so the refusal to replace has to be part of the placement itself.
    return platform::placeFile(placing, kUserPatternFileName, content, platform::PlacementRule{.replace = false});
}

}  // namespace

namespace {

std::string octalMode(unsigned permissions) {
    std::array<char, 16> text{};
    // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, four octal
    // digits at most: 0640 gives "0640".
    std::snprintf(text.data(), text.size(), "%04o", permissions & 07777U);
    return text.data();
}

// Whether the state directory's owner or group (the image player's service
// identity) or anybody may read a file of this owner, group and mode.
bool readableByPlayer(const FileFacts& file, const FileFacts& dir) {
    constexpr unsigned kOwnerRead = 0400;
    constexpr unsigned kGroupRead = 0040;
    constexpr unsigned kOthersRead = 0004;
    // One matching class is enough. A file of another owner but of the directory's group passes
    // with mode 0640 and fails with 0600.
    if ((file.permissions & kOthersRead) != 0) return true;
    if (file.owner == dir.owner && (file.permissions & kOwnerRead) != 0) return true;
    return file.group == dir.group && (file.permissions & kGroupRead) != 0;
}

}  // namespace

std::optional<std::string> userPatternRefusal(const fs::path& dir) {
    if (auto refusal = state::userPatternEntryRefusal(dir)) return refusal;
    const fs::path path = state::userPatternPath(dir);
    const std::optional<FileFacts> file = lstatFacts(path);
    const std::optional<FileFacts> directory = statFacts(dir);
    // A file that is gone by now, or facts that could not be had, give no refusal; the placement
    // attempt then finds out how things stand.
    if (!file || file->kind != FileKind::regular || !directory) {
        return std::nullopt;
    }
    if (readableByPlayer(*file, *directory)) return std::nullopt;
    return path.string() + " (owner " + userName(file->owner) + ", group " + groupName(file->group) + ", mode " +
           octalMode(file->permissions) + ") cannot be read by the image player (it runs as " +
           userName(directory->owner) + ":" + groupName(directory->group) +
           "); it stays pending until it can be read: sudo chgrp " + groupName(directory->group) + " " +
           path.string() + " && sudo chmod g+r " + path.string() + " (or remove it)";
}

SubmitResult submitUserPattern(const fs::path& dir, const PatternNumbers& numbers, const WaitPolicy& policy,
                               const std::function<void()>& onWaiting) {
    const std::string content = formatUserPattern(numbers);
    // The steady clock keeps the wait independent of changes to the wall time. Without a limit the
    // value 0 is a mere filler, since the loop returns before it looks at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + policy.limit.value_or(std::chrono::milliseconds{0});
    bool announced = false;
    for (;;) {
        // Asked again in every round, because the entry can change or be swapped while the caller
        // waits.
        if (auto refusal = userPatternRefusal(dir)) {
            return {SubmitOutcome::refusedNotRegular, std::move(*refusal)};
        }
        const platform::PlacementResult placement = tryPlacePattern(dir, content);
        if (placement.placed()) {
            return {SubmitOutcome::submitted, {}};
        }
        if (placement.outcome == platform::Placement::failed) {
            return {SubmitOutcome::failed, placement.error};
        }
        if (!policy.limit) {
            return {SubmitOutcome::refusedPending, {}};
        }
        // Tested after an attempt, so even a limit of 0 tries once. With a limit of 50 ms and a
        // poll every 20 ms, attempts fall at about 0, 20, 40 and 60 ms, and the last one ends the
        // wait.
        if (std::chrono::steady_clock::now() >= deadline) {
            return {SubmitOutcome::timedOut, {}};
        }
        if (!announced && onWaiting) {
            onWaiting();
        }
        announced = true;
        std::this_thread::sleep_for(policy.pollInterval);
    }
}

}  // namespace display_ctl
