/*
 * Answers questions about files, accounts and groups with direct system calls and copies the raw
 * results into plain value types. Both stat calls go through one conversion; account and group
 * queries share two lookup templates, which own the scratch buffer and take the particular
 * reentrant call as a lambda. A failed query comes back as an empty optional, an empty list or a
 * fallback text, so the system's error code does not reach the caller. Nothing is kept between
 * calls, so they can be made in any order.
 */
#include "display_ctl/store/file_facts_posix.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace display_ctl {
namespace {

// Capacity handed to both group calls. With more groups than this, databaseGroups() returns an
// empty list and sessionGroups() only the effective group.
constexpr int kMostGroups = 1024;

FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISLNK(mode)) return FileKind::link;
    if (S_ISFIFO(mode)) return FileKind::fifo;
    if (S_ISCHR(mode)) return FileKind::characterDevice;
    return FileKind::other;
}

// The values are positional and must follow the field order of FileFacts. The mask 07777 keeps the
// permission, set-ID and sticky bits and drops the file type, which kindOf() reports. Seconds are
// widened before the multiplication: 2 s and 5 ns become 2000000005.
FileFacts factsOf(const struct stat& st) {
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    return FileFacts{kindOf(st.st_mode),
                     st.st_uid,
                     st.st_gid,
                     static_cast<unsigned>(st.st_mode & 07777),
                     st.st_dev,
                     st.st_ino,
                     st.st_rdev,
                     st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec};
}

Account accountOf(const passwd& entry) { return Account{entry.pw_name, entry.pw_uid, entry.pw_gid}; }

// The reentrant lookups: the console asks from several threads at once, and
// getpwuid() and its kind share one static entry.
constexpr std::size_t kLookupBuffer = 16384;

template <typename Lookup>
std::optional<Account> lookUpAccount(Lookup&& lookup) {
    // The strings in `entry` point into `buffer`, so accountOf() must copy the name before this
    // function returns and frees it.
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kLookupBuffer);
    // Both tests are needed: a name or number without an entry returns 0 with a null result, while
    // a real error, such as an entry too large for the buffer, returns non-zero. Either way the
    // caller sees "not found".
    if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return accountOf(entry);
}

template <typename Lookup>
std::optional<std::pair<std::string, gid_t>> lookUpGroup(Lookup&& lookup) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(kLookupBuffer);
    if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return std::pair<std::string, gid_t>{entry.gr_name, entry.gr_gid};
}

std::optional<Account> accountOfUid(uid_t uid) {
    return lookUpAccount([uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buffer, size, found);
    });
}

std::optional<std::pair<std::string, gid_t>> groupOfGid(gid_t gid) {
    return lookUpGroup([gid](group* entry, char* buffer, std::size_t size, group** found) {
        return ::getgrgid_r(gid, entry, buffer, size, found);
    });
}

}  // namespace

std::optional<FileFacts> statFacts(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return factsOf(st);
}

// FileKind::link can come only from here, since stat() looks past a link to its target.
std::optional<FileFacts> lstatFacts(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return factsOf(st);
}

// access() judges by the real user and group IDs, while effectiveAccount() and runningAsRoot() use
// the effective ones.
bool mayReadAndWrite(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

// Creating or renaming an entry needs search permission on the directory as well as write
// permission, hence both bits.
bool mayWriteInto(const std::filesystem::path& directory) {
    return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

unsigned majorOf(dev_t device) { return major(device); }
unsigned minorOf(dev_t device) { return minor(device); }

// Always yields something printable: with no entry for 1234 the text is "1234".
std::string userName(uid_t uid) {
    const auto account = accountOfUid(uid);
    return account ? account->name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const auto found = groupOfGid(gid);
    return found ? found->first : std::to_string(gid);
}

std::optional<gid_t> groupId(const std::string& name) {
    const auto found = lookUpGroup([&name](group* entry, char* buffer, std::size_t size, group** result) {
        return ::getgrnam_r(name.c_str(), entry, buffer, size, result);
    });
    if (!found) return std::nullopt;
    return found->second;
}

bool runningAsRoot() { return ::geteuid() == 0; }

std::optional<Account> effectiveAccount() { return accountOfUid(::geteuid()); }

std::optional<Account> accountNamed(const std::string& name) {
    return lookUpAccount([&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::vector<gid_t> databaseGroups(const Account& account) {
    std::vector<gid_t> groups(kMostGroups);
    int count = kMostGroups;
    // The primary group is passed in because the group database need not list the account as a
    // member of it. On success `count` becomes the number of groups stored, and the list is cut to
    // that.
    if (::getgrouplist(account.name.c_str(), account.primaryGroup, groups.data(), &count) < 0) return {};
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

std::vector<gid_t> sessionGroups() {
    std::vector<gid_t> groups(kMostGroups);
    const int count = ::getgroups(kMostGroups, groups.data());
    groups.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    // getgroups() may leave out the effective group, so it is added here. It can then appear
    // twice: test the list for membership, don't count it.
    groups.push_back(::getegid());
    return groups;
}

// Whole seconds go through the time zone and the remainder is printed as milliseconds: 3723004 in
// UTC gives 3723 s and 4 ms, so "01:02:03.004". The fallback text has the same width.
std::string localClockText(std::int64_t msSinceEpoch) {
    const std::time_t seconds = static_cast<std::time_t>(msSinceEpoch / 1000);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return "--:--:--.---";
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(msSinceEpoch % 1000));
    return text;
}

}  // namespace display_ctl
