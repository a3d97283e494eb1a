// What the system says about files, devices and accounts, for status and
// doctor: stat and access, the user and group databases, device numbers.
// Everything here only looks; nothing opens or changes a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace display_ctl {

enum class FileKind { regular, directory, link, fifo, characterDevice, other };

struct FileFacts {
    FileKind kind = FileKind::other;
    uid_t owner = 0;
    gid_t group = 0;
    unsigned permissions = 0;  // the mode's low 12 bits
    dev_t fileSystem = 0;      // st_dev
    ino_t inode = 0;
    dev_t device = 0;          // st_rdev, for a device
    off_t size = 0;
    std::int64_t modifiedNs = 0;  // st_mtim, nanoseconds since the epoch
};

// stat (links followed) and lstat; nullopt when the path cannot be looked at.
std::optional<FileFacts> statFacts(const std::filesystem::path& path);
std::optional<FileFacts> lstatFacts(const std::filesystem::path& path);

// Whether this process may read and write the file / write into and search the directory.
bool mayReadAndWrite(const std::filesystem::path& path);
bool mayWriteInto(const std::filesystem::path& directory);

unsigned majorOf(dev_t device);
unsigned minorOf(dev_t device);

// "HH:MM:SS.mmm" in the machine's local time, for a line a person reads.
std::string localClockText(std::int64_t msSinceEpoch);

// The account's name, or the number when the database has none.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);
std::optional<gid_t> groupId(const std::string& name);

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t primaryGroup = 0;
};
bool runningAsRoot();
std::optional<Account> effectiveAccount();
std::optional<Account> accountNamed(const std::string& name);
// The groups the user database gives the account (its primary group included).
std::vector<gid_t> databaseGroups(const Account& account);
// The groups this process runs with now (what a login session got).
std::vector<gid_t> sessionGroups();

}  // namespace display_ctl
