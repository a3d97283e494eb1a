// Writes the picture fuzzer's seeds (fuzz/corpus/picture_convert/): one small
// image per format and per way of storing it, each preceded by the byte that
// chooses the conversion's options. Run by hand when the seeds should change:
//   write_picture_fuzz_seeds fuzz/corpus/picture_convert
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/display_ctl/pictures/image_encoders.h"

using namespace picture_images;

namespace {

// Draws small images in memory, encodes them as PNG, JPEG, WebP, BMP and GIF, and stores each
// result as one seed: a single options byte, then the encoded image. The still images come from
// sample, and main hands each encoder's output to writeSeed. The target directory must exist
// beforehand, since opening a file stream creates no directories.
void writeSeed(const std::string& directory, const std::string& name, std::uint8_t options, const Bytes& file) {
    std::ofstream out(directory + "/" + name, std::ios::binary);
    out.put(static_cast<char>(options));
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// The parts scale by integer division: 32 x 16 gets a black 16 x 8 block from (8, 4), while at 25
// x 3 a quarter of the height is 0 and only the black block has any area.
Image sample(int width, int height) {
    Image image(width, height);
    image.fillRect(width / 4, height / 4, width / 2, height / 2, kBlack);
    image.fillRect(0, 0, width / 4, height / 4, kClear);
    image.fillRect(width / 2, 0, width / 4, height / 4, {128, 64, 200, 255});
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_picture_fuzz_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Image small = sample(32, 16);
    writeSeed(dir, "png.png", 0x08, encodePng(small));
    writeSeed(dir, "png_interlaced.png", 0x18, encodePng(sample(12, 9), true));
    writeSeed(dir, "jpeg.jpg", 0x08, encodeJpeg(small, 50));
    writeSeed(dir, "jpeg_progressive_rotated.jpg", 0x38, encodeJpeg(sample(16, 48), 50, 6, true));
    writeSeed(dir, "webp.webp", 0x28, encodeWebp(small));
    writeSeed(dir, "bmp4.bmp", 0x08, encodeBmp(sample(30, 5), 4));
    writeSeed(dir, "bmp32_top_down.bmp", 0x08, encodeBmp(sample(25, 3), 32, true));
    // In GIF, disposal 2 clears a frame's area after it is shown and 3 restores what was there
    // before, so both are exercised before the last frame.
    GifFrame first = gifFrame(0, 0, 8, 8, GifColour::black);
    first.disposal = 2;
    GifFrame second = gifFrame(8, 2, 8, 6, GifColour::grey);
    second.disposal = 3;
    second.interlaced = true;
    writeSeed(dir, "gif_animated.gif", 0x18, encodeGif(24, 8, {first, second, gifFrame(16, 0, 8, 8, GifColour::clear)}));
    return 0;
}
