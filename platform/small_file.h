// Reads the start of a small file that other programs replace at any moment,
// such as the mode file, which a waiting program reads a hundred times a
// second: one open, one read, one close, with no stream or stdio buffer to set
// up each time.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

struct FileStart {
    std::array<char, 256> bytes{};
    std::size_t size = 0;
    [[nodiscard]] std::string_view text() const { return {bytes.data(), size}; }
};

// The first bytes of the file (all of it when it is shorter than FileStart
// holds), or nullopt when it cannot be opened. Never waits for a writer, even
// when the path names a FIFO.
std::optional<FileStart> readFileStart(const std::filesystem::path& path);

}  // namespace platform
