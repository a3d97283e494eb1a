// Picture conversion figures: a generated 24-megapixel JPEG and a generated
// 4000 x 4000 PNG converted to 24 columns, each in a fresh child process (this
// program again, with --convert) so that its peak memory (getrusage maxrss of
// the child) is the conversion's own. The JPEG is also converted by
// ImageMagick in the same run, as a yardstick. Targets: under 0.5 s each, at
// least 3 times as fast as ImageMagick on the JPEG. Exit status 0 when all
// are met, 1 when one is missed, 2 when the benchmark could not run.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "display_ctl/pictures/convert.h"
#include "tests/display_ctl/pictures/image_encoders.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr double kTargetSeconds = 0.5;
constexpr double kTargetSpeedup = 3.0;

struct ChildRun {
    bool ok = false;
    double seconds = 0;   // wall clock, start to reaped
    double cpuSeconds = 0;  // user + system time of the child
    long maxRssKiB = 0;
};

ChildRun runChild(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildRun run;
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.maxRssKiB = usage.ru_maxrss;
    auto toSeconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    run.cpuSeconds = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Best of kRounds (time and memory of that round).
ChildRun best(const std::vector<std::string>& arguments) {
    ChildRun fastest;
    for (int i = 0; i < kRounds; ++i) {
        const ChildRun run = runChild(arguments);
        if (!run.ok) return run;
        if (!fastest.ok || run.seconds < fastest.seconds) fastest = run;
    }
    return fastest;
}

// The first child: reads the file and converts it, as display_ctl would.
int convertFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(std::filesystem::file_size(path)));
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const auto result = display_ctl::pictures::convertImage(file, {});
    if (const auto* refusal = std::get_if<display_ctl::pictures::Refusal>(&result)) {
        std::fprintf(stderr, "%s\n", display_ctl::pictures::refusalLine(path, *refusal).c_str());
        return 1;
    }
    return 0;
}

// A photograph-like test card: gradients, discs and fine lines, with grain
// (so that the files are as large as a photograph's, not a drawing's).
picture_images::Image testCard(int width, int height) {
    picture_images::Image image(width, height);
    std::uint32_t grain = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            grain = grain * 1664525U + 1013904223U;
            const auto noise = static_cast<int>(grain >> 28);  // 0..15
            const int dx = x - width / 2;
            const int dy = y - height / 2;
            const bool disc = dx * dx + dy * dy < (height / 3) * (height / 3);
            const auto shade = static_cast<std::uint8_t>((x * 255 / width + y * 255 / height) / 2);
            const bool line = (x / 16 + y / 16) % 9 == 0;
            const auto value = static_cast<std::uint8_t>(std::min(255, (disc ? 255 - shade : line ? 20 : shade) + noise));
            image.at(x, y) = {value, static_cast<std::uint8_t>(value / 2 + 60), static_cast<std::uint8_t>(255 - value), 255};
        }
    }
    return image;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The second child: writes the two images, so that the memory that takes is
// never this process's (a child's maxrss starts from its parent's at exec).
int generateImages(const std::filesystem::path& jpeg, const std::filesystem::path& png) {
    writeFile(jpeg, picture_images::encodeJpeg(testCard(6000, 4000), 90));
    writeFile(png, picture_images::encodePng(testCard(4000, 4000)));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--convert") return convertFile(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--generate") return generateImages(argv[2], argv[3]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto dir = std::filesystem::temp_directory_path() / ("picture_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto jpeg = dir / "photo_6000x4000.jpg";
    const auto png = dir / "card_4000x4000.png";
    std::printf("generating the images...\n");
    if (!runChild({self, "--generate", jpeg.string(), png.string()}).ok) {
        std::printf("the images could not be generated\n");
        return 2;
    }
    std::printf("JPEG 6000 x 4000: %.1f MiB, PNG 4000 x 4000: %.1f MiB\n",
                static_cast<double>(std::filesystem::file_size(jpeg)) / 1048576.0,
                static_cast<double>(std::filesystem::file_size(png)) / 1048576.0);

    const ChildRun ourJpeg = best({self, "--convert", jpeg.string()});
    const ChildRun ourPng = best({self, "--convert", png.string()});
    const ChildRun magick = best({"/usr/bin/convert", jpeg.string(), "-resize", "24x", "-threshold", "50%", "-type",
                                  "bilevel", "BMP3:" + (dir / "magick.bmp").string()});
    std::filesystem::remove_all(dir);
    if (!ourJpeg.ok || !ourPng.ok || !magick.ok) {
        std::printf("a conversion failed (ours: jpeg %d, png %d; ImageMagick %d)\n", ourJpeg.ok, ourPng.ok, magick.ok);
        return 2;
    }
    const double speedup = magick.seconds / ourJpeg.seconds;
    bool met = true;
    auto report = [&met](const char* name, double value, const char* unit, bool ok, const char* target) {
        std::printf("%-34s %10.3f %-4s %s (target %s)\n", name, value, unit, ok ? "ok  " : "MISS", target);
        met = met && ok;
    };
    std::printf("\nbest of %d runs, each a fresh process (start, read, convert, exit)\n", kRounds);
    report("JPEG 24 MP to 24 columns", ourJpeg.seconds, "s", ourJpeg.seconds < kTargetSeconds, "< 0.5 s");
    report("PNG 16 MP to 24 columns", ourPng.seconds, "s", ourPng.seconds < kTargetSeconds, "< 0.5 s");
    report("ImageMagick, same JPEG", magick.seconds, "s", true, "yardstick");
    // On a machine busy with other work the wall clock includes waiting for a
    // CPU; the CPU time shows the work itself.
    report("CPU time, JPEG", ourJpeg.cpuSeconds, "s", true, "reported");
    report("CPU time, PNG", ourPng.cpuSeconds, "s", true, "reported");
    report("CPU time, ImageMagick (all threads)", magick.cpuSeconds, "s", true, "reported");
    report("speed-up over ImageMagick", speedup, "x", speedup >= kTargetSpeedup, ">= 3x");
    report("peak memory, JPEG (maxrss)", static_cast<double>(ourJpeg.maxRssKiB) / 1024.0, "MiB", true, "reported");
    report("peak memory, PNG (maxrss)", static_cast<double>(ourPng.maxRssKiB) / 1024.0, "MiB", true, "reported");
    report("peak memory, ImageMagick (maxrss)", static_cast<double>(magick.maxRssKiB) / 1024.0, "MiB", true, "reported");
    std::printf("load average at the end: %s", loadAverage().c_str());
    return met ? 0 : 1;
}
