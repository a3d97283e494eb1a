// A fresh state directory for one test.
//
// TempStateDir creates a private directory under /tmp (mkdtemp), opens it to
// every user (0755) so that a program run as an ordinary user can read it, and
// removes the whole tree when it goes out of scope. Point the programs at it
// with the environment variable TESSALINE_DIR (see env()). File helpers take
// names relative to the directory; writeFile() places the file atomically
// (temporary file + rename) so that a running program never reads half a file.
// A test that calls the platform layer in its own process (rather than
// starting a program) exports the directory to that process too
// (ProcessEnv::exported): TESSALINE_DIR points at it while it lives and is put
// back afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

enum class ProcessEnv { untouched, exported };

class TempStateDir {
public:
    // A directory that cannot be created is reported on stderr and path() is
    // then empty (tests check it with ASSERT_FALSE(dir.path().empty())).
    explicit TempStateDir(ProcessEnv processEnv = ProcessEnv::untouched);
    ~TempStateDir();
    TempStateDir(const TempStateDir&) = delete;
    TempStateDir& operator=(const TempStateDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // <dir>/<name>
    [[nodiscard]] std::filesystem::path file(std::string_view name) const { return path_ / name; }
    // {"TESSALINE_DIR", path()}, ready to hand to ChildProcess::spawn.
    [[nodiscard]] std::map<std::string, std::string> env() const;

    // Writes `content` to <dir>/<name> through a temporary file and a rename.
    // Returns false when the file could not be written.
    bool writeFile(std::string_view name, std::string_view content) const;
    // The whole content, or nullopt when the file cannot be read.
    [[nodiscard]] std::optional<std::string> readFile(std::string_view name) const;
    // True for any entry, including a dangling symbolic link.
    [[nodiscard]] bool exists(std::string_view name) const;
    // Removes the entry if present; returns true when nothing is left under that name.
    bool remove(std::string_view name) const;

private:
    std::filesystem::path path_;
    bool exported_ = false;
    std::optional<std::string> previousEnv_;  // TESSALINE_DIR before an export
};

}  // namespace test_support
