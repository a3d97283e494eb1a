/*
 * Reads up to 256 leading bytes through a stdio stream that is closed on return.
 */
#include <cstdio>
#include <memory>

#include "platform/small_file.h"

namespace platform {

std::optional<FileStart> readFileStart(const std::filesystem::path& path) {
    struct FileCloser {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    const std::unique_ptr<std::FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
    if (!file) return std::nullopt;
    FileStart start;
    // A read error only shortens size, possibly to 0; nullopt means the open failed.
    start.size = std::fread(start.bytes.data(), 1, start.bytes.size(), file.get());
    return start;
}

}  // namespace platform
