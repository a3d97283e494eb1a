/*
 * Makes, reads and checks the token file. loadOrCreateToken first tries to create the file and
 * then reads it back whether or not it was there before, so a new and an old file pass the same
 * checks. tokenFileProblem runs those checks without creating anything, and replaceToken places a
 * new token without looking at the old one. Failures come back as text, most of it with the path
 * and a command that helps.
 */
#include "display_ctl/console/console_token.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "state/state_entries.h"
#include "platform/entry_reading.h"
#include "platform/file_placement.h"

namespace display_ctl::console {

namespace fs = std::filesystem;

namespace {

// 32 bytes become 64 hex characters, twice kShortestToken, so a token made here passes the length
// check in tokenOf.
constexpr std::size_t kRandomBytes = 32;

std::string reasonOf(int error) { return std::strerror(error); }

std::optional<std::string> freshToken(std::string& error) {
    std::array<unsigned char, kRandomBytes> random{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so each round continues behind what is
    // already there. A signal before the first byte is no failure and is simply tried again.
    while (got < random.size()) {
        const ssize_t count = ::getrandom(random.data() + got, random.size() - got, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            error = "no random bytes for a token: " + reasonOf(errno);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(count);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : random) {
        // High half first: the byte 0xA7 becomes "a7".
        token += kHex[byte >> 4];
        token += kHex[byte & 0xF];
    }
    return token;
}

constexpr unsigned kTokenFileMode = 0640;

// The directory that holds the token file, opened for placing it.
platform::PlacementDirectory tokenDirectory(const fs::path& file, int& cause) {
    // A bare name such as "console.token" has no parent path; the current directory stands in for
    // it.
    return platform::PlacementDirectory::open(file.has_parent_path() ? file.parent_path() : fs::path("."), cause);
}

// Creates the file only if nothing has the name, not even a dangling link:
// the token is written in full under a hidden name and placed without
// replacing anything.
enum class Created { yes, exists, failed };
Created createTokenFile(const fs::path& file, std::string& error) {
    int cause = 0;
    const platform::PlacementDirectory dir = tokenDirectory(file, cause);
    if (!dir.valid()) {
        error = file.string() + ": cannot create the token file: " + reasonOf(cause);
        return Created::failed;
    }
    const auto token = freshToken(error);
    if (!token) return Created::failed;
    const platform::PlacementResult placed =
        platform::placeFile(dir, file.filename().string(), *token + "\n",
                            platform::PlacementRule{.mode = kTokenFileMode, .replace = false, .syncDirectory = false});
    switch (placed.outcome) {
    case platform::Placement::placed:
        return Created::yes;
    // A taken name is no failure. It also covers another process that created the file a moment
    // earlier: the caller then reads that token instead of its own.
    case platform::Placement::nameTaken:
        return Created::exists;
    default:
        error = file.string() + ": cannot create the token file: " + placed.error;
        return Created::failed;
    }
}

std::optional<std::string> readTokenEntry(const fs::path& file, std::string& error) {
    platform::EntryReading entry = platform::readEntry(file, state::kConsoleTokenRule);
    // An entry over the size limit still counts, with the bytes that were read, because only the
    // first line matters.
    if (entry.state == platform::EntryState::ok || entry.state == platform::EntryState::tooBig) {
        return std::move(entry.bytes);
    }
    error = entry.reason.empty() ? file.string() + ": no token file" : entry.reason;
    return std::nullopt;
}

// Without a line end the whole text is the line. For "  abc \r\n" the line is "  abc \r", the
// first kept character is at 2 and the last at 4, so three characters are returned.
std::string firstLineTrimmed(const std::string& bytes) {
    const std::string line = bytes.substr(0, bytes.find('\n'));
    const auto first = line.find_first_not_of(" \t\r");
    // A line of blanks must leave here: substr throws when it is given npos as its start.
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::string fixByNewToken(const fs::path& file) {
    return "make a new one: display_ctl token new --token-file " + file.string();
}

// The token of the file's bytes, or why it is no good.
std::optional<std::string> tokenOf(const fs::path& file, const std::string& bytes, std::string& error) {
    std::string token = firstLineTrimmed(bytes);
    // Blanks inside the token, control characters and bytes from 0x7F up all fail, whether char is
    // signed or not. The token later goes into a Set-Cookie header as it stands, where such
    // characters would break the line.
    const bool printable = std::ranges::all_of(token, [](char c) { return c > 0x20 && c < 0x7F; });
    if (token.empty() || !printable) {
        error = file.string() + ": the token file holds no token (one line of printable characters); " +
                fixByNewToken(file);
        return std::nullopt;
    }
    // 32 characters pass, 31 are refused.
    if (token.size() < kShortestToken) {
        error = file.string() + ": the token is " + std::to_string(token.size()) + " characters, at least " +
                std::to_string(kShortestToken) + " are needed; " + fixByNewToken(file);
        return std::nullopt;
    }
    return token;
}

// Others than the owner and the group may read or write it.
std::optional<std::string> openToOthers(const fs::path& file) {
    struct stat info {};
    // lstat looks at the name itself, not at a link's target. A missing entry or one that is no
    // regular file gives no complaint here; both callers run readTokenEntry before this.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Only reading and writing by others count: 0640 passes, 0644 and 0642 do not.
    if ((info.st_mode & (S_IROTH | S_IWOTH)) == 0) return std::nullopt;
    char mode[8];
    // The mask drops the file type, so 0100644 prints as "0644"; four octal digits and the closing
    // null fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return file.string() + ": the token file has mode " + mode +
           ": anyone on this machine may read or change the token; fix: chmod 0640 " + file.string() +
           ", then " + fixByNewToken(file);
}

}  // namespace

std::optional<std::string> loadOrCreateToken(const fs::path& file, std::string& error) {
    // Both yes and exists go on to the reading below.
    if (createTokenFile(file, error) == Created::failed) {
        return std::nullopt;
    }
    const auto bytes = readTokenEntry(file, error);
    if (!bytes) {
        error += "; " + fixByNewToken(file);
        return std::nullopt;
    }
    // The mode is judged before the content, so a file open to others is refused even if its token
    // is long enough.
    if (auto open = openToOthers(file)) {
        error = *open;
        return std::nullopt;
    }
    return tokenOf(file, *bytes, error);
}

std::optional<std::string> tokenFileProblem(const fs::path& file) {
    struct stat info {};
    // Only a name that does not exist counts as fine here. Another lstat failure, such as a
    // directory that may not be searched, goes on to readTokenEntry.
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    std::string error;
    const auto bytes = readTokenEntry(file, error);
    if (!bytes) return error + "; " + fixByNewToken(file);
    if (auto open = openToOthers(file)) return open;
    if (!tokenOf(file, *bytes, error)) return error;
    return std::nullopt;
}

bool replaceToken(const fs::path& file, std::string& error) {
    // The token is drawn before anything is placed, so a failure here leaves the old file as it
    // was.
    const auto token = freshToken(error);
    if (!token) return false;
    int cause = 0;
    const platform::PlacementDirectory dir = tokenDirectory(file, cause);
    if (!dir.valid()) {
        error = file.string() + ": cannot create a new token file beside it: " + reasonOf(cause);
        return false;
    }
    const platform::PlacementResult placed = platform::placeFile(
        dir, file.filename().string(), *token + "\n", platform::PlacementRule{.mode = kTokenFileMode, .syncDirectory = false});
    if (!placed.placed()) {
        error = file.string() + ": cannot place the new token file: " + placed.error;
        return false;
    }
    return true;
}

}  // namespace display_ctl::console
