// Standard error of this process kept in a temporary file while alive, for
// tests of the one-line-per-episode diagnostics that code writes with fprintf.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace test_support {

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }

    // What was written so far; standard error is given back first.
    std::string text() {
        restore();
        std::string text;
        if (file_ == nullptr) return text;
        std::rewind(file_);
        char chunk[4096];
        for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, count);
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* file_;
    int saved_ = -1;
};

}  // namespace test_support
