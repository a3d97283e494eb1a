/*
 * Reads text through a stream up to its end or first line end, not by file size, which /proc
 * reports as zero.
 */
#include "display_ctl/inspect/system_text.h"

#include <fstream>
#include <sstream>

namespace display_ctl {

std::string firstLineOf(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::string line;
    std::getline(file, line);
    return line;
}

std::string wholeTextOf(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace display_ctl
