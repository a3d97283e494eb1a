/*
 * Creates a test's directory, can put it into this process's environment, and undoes both in the
 * destructor. path_ stays empty when creation fails, which also keeps the variable untouched,
 * since the constructor returns before the export. The file helpers all resolve names through
 * file() and report failure by their return value.
 */
#include "tests/support/temp_state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <vector>

namespace test_support {

TempStateDir::TempStateDir(ProcessEnv processEnv) {
    std::string pattern = "/tmp/tessaline-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it gets a writable, null-terminated copy and the
    // pattern stays whole for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        std::cerr << "TempStateDir: cannot create " << pattern << ": " << std::strerror(errno) << '\n';
        return;
    }
    path_ = buffer.data();
    // mkdtemp makes it 0700; programs run as an ordinary user must reach it.
    ::chmod(path_.c_str(), 0755);
    if (processEnv == ProcessEnv::exported) {
        // Copied at once, because setenv may invalidate the pointer from getenv. An empty optional
        // means the variable was unset, which is not the same as set to "".
        if (const char* previous = std::getenv("TESSALINE_DIR")) previousEnv_ = previous;
        ::setenv("TESSALINE_DIR", path_.c_str(), 1);
        exported_ = true;
    }
}

TempStateDir::~TempStateDir() {
    if (exported_) {
        if (previousEnv_) {
            ::setenv("TESSALINE_DIR", previousEnv_->c_str(), 1);
        } else {
            ::unsetenv("TESSALINE_DIR");
        }
    }
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> TempStateDir::env() const { return {{"TESSALINE_DIR", path_.string()}}; }

bool TempStateDir::writeFile(std::string_view name, std::string_view content) const {
    const std::filesystem::path target = file(name);
    std::filesystem::path temporary = target;
    // Beside the target, so that the rename stays within one file system. From pid 42, mode.txt
    // goes through mode.txt.tmp-42, so two processes writing the same name do not share a
    // temporary.
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing flushes the buffer; a write error that shows only then, such as a full disk, is
        // caught before the rename replaces the old file.
        out.close();
        if (!out) return false;
    }
    ::chmod(temporary.c_str(), 0644);
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

std::optional<std::string> TempStateDir::readFile(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempStateDir::exists(std::string_view name) const {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(file(name), error));
}

bool TempStateDir::remove(std::string_view name) const {
    std::error_code error;
    // An entry that was already absent counts as success, so the answer comes from looking again
    // afterwards and not from this call's result.
    std::filesystem::remove(file(name), error);
    return !exists(name);
}

}  // namespace test_support
