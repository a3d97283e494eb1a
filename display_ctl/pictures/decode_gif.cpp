// GIF through giflib, animations included. A first walk over the records
// counts the frames without decoding them (the image data is skipped block by
// block), so the frame and pixel bounds (canvas x frames, summed frame by
// frame) are checked before any pixel is decoded, and so is every frame's own
// size: a frame wider or taller than its canvas is refused (giflib would
// decode all of it, however little of it is shown). The second walk draws every
// frame onto a canvas as a viewer shows it (the previous frame's disposal
// applied first) and scales the canvas after each frame; frames are stacked
// top to bottom, the first at the top. giflib reports errors by return value.
//
// The canvas keeps one byte per pixel: 0 transparent, 1..255 grey, and a
// frame disposed to the previous one saves what it covers: twice the canvas
// at most, which must fit beside the file (workingMemoryBeside). A single
// frame on a canvas above kCanvasPixels is not put on a canvas but streamed
// row by row (an interlaced one of that size is refused).
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "display_ctl/pictures/decoders.h"

namespace display_ctl::pictures::detail {

namespace {

// Compared with the pixels of one canvas. Exactly this many, such as 4000 x 4000, still goes to
// the painter when the memory allows it.
constexpr std::uint64_t kCanvasPixels = 16'000'000;
constexpr std::uint8_t kTransparent = 0;

// Borrows the file's bytes, which must outlive the GIF handle. `at` stays at or below the file's
// size; otherwise the subtraction in readFromMemory would wrap.
struct MemoryReader {
    std::span<const std::uint8_t> file;
    std::size_t at = 0;
};

// The read callback given to DGifOpen. At the end of the file it returns fewer bytes than asked,
// which giflib treats as a read error: with 10 bytes left and 16 wanted, 10 are copied and
// returned, and the next call returns 0.
int readFromMemory(GifFileType* gif, GifByteType* out, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    // A negative length becomes 0, because the cast alone would turn it into a huge count.
    const std::size_t wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
    const std::size_t given = std::min(wanted, reader->file.size() - reader->at);
    std::copy_n(reader->file.data() + reader->at, given, out);
    reader->at += given;
    return static_cast<int>(given);
}

// The error pointer is null because nothing is done with a failure to close. unique_ptr does not
// call this for a null handle.
struct GifCloser {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

struct OpenGif {
    GifHandle gif;
    MemoryReader reader;  // gif->UserData points here: the struct stays where make_unique put it
};

Refusal gifError(int code) {
    // GifErrorString returns null for a code it does not know, and a null pointer must not be
    // appended to a string.
    const char* text = GifErrorString(code);
    return Refusal{std::string("GIF could not be decoded: ") + (text != nullptr ? text : "unknown error")};
}

std::variant<std::unique_ptr<OpenGif>, Refusal> openGif(std::span<const std::uint8_t> file) {
    auto open = std::make_unique<OpenGif>();
    // Set before DGifOpen, which already reads the signature and the screen size through the
    // callback.
    open->reader.file = file;
    int error = 0;
    open->gif.reset(DGifOpen(&open->reader, readFromMemory, &error));
    // Without a handle there is no gif->Error to ask, so the code comes from the out parameter
    // here; after a successful open, the walks use gif->Error.
    if (!open->gif) return gifError(error);
    return open;
}

// What a graphic control block says about the image that follows it. The defaults stand for a
// frame without such a block: nothing is disposed and no index is transparent.
struct FrameControl {
    int disposal = DISPOSAL_UNSPECIFIED;
    int transparentIndex = NO_TRANSPARENT_COLOR;
};

// Reads an extension record; a graphic control block sets `control`.
bool readExtension(GifFileType* gif, FrameControl& control) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    // block[0] is the length of the sub-block and its data starts at block + 1, so a block that is
    // too short leaves `control` unchanged.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
            control.disposal = gcb.DisposalMode;
            control.transparentIndex = gcb.TransparentColor;
        }
    }
    // The remaining sub-blocks must be read up to the null that ends them; otherwise the next
    // record type would be read from the middle of this extension.
    while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

// A frame may lie partly outside its canvas, but never be larger than it: its
// pixels are decoded whether shown or not, and only the canvas is counted.
std::optional<Refusal> checkFrameSize(const GifFileType* gif) {
    const GifImageDesc& d = gif->Image;
    // Only the size counts here. A frame that fits in size but sticks out because of its offset
    // passes, and clippedRect cuts it later.
    if (d.Width <= gif->SWidth && d.Height <= gif->SHeight) return std::nullopt;
    return Refusal{"a GIF frame larger than its canvas (" + std::to_string(d.Width) + " x " + std::to_string(d.Height) +
                   " on " + std::to_string(gif->SWidth) + " x " + std::to_string(gif->SHeight) + ")"};
}

// The first walk: frames counted, bounds checked, nothing decoded.
std::optional<Refusal> countFrames(GifFileType* gif, const ConversionDeadline& deadline, int& frames) {
    // Multiplied in 64 bits: GIF sides reach 65535, and 65535 x 65535 is 4294836225, too much for
    // a 32-bit int.
    const std::uint64_t canvas = static_cast<std::uint64_t>(gif->SWidth) * static_cast<std::uint64_t>(gif->SHeight);
    // Checks one canvas before any record is read; the totals over all frames are checked in the
    // loop as the frames turn up.
    if (auto refusal = checkDimensions(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight))) {
        return refusal;
    }
    const std::uint64_t rowsPerFrame = rowsForImage(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight));
    frames = 0;
    // Extensions are read here just to get past them; their disposal and transparency matter only
    // when drawing.
    FrameControl ignored;
    for (;;) {
        if (deadline.passed()) return deadline.refusal();
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gifError(gif->Error);
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!readExtension(gif, ignored)) return gifError(gif->Error);
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error);
        if (auto refusal = checkFrameSize(gif)) return refusal;
        ++frames;
        if (frames > kMaxFrames) return Refusal{"more than " + std::to_string(kMaxFrames) + " frames"};
        // Every frame counts as a whole canvas, since the painter scales the whole canvas after
        // each one. On a 1000 x 1000 canvas the third frame brings the sum to 3000000, even if
        // that frame is 10 x 10 itself.
        if (canvas * static_cast<std::uint64_t>(frames) > kMaxPixels) {
            return Refusal{"more than " + std::to_string(kMaxPixels) + " pixels in all frames (" +
                           std::to_string(gif->SWidth) + " x " + std::to_string(gif->SHeight) + " x " +
                           std::to_string(frames) + " frames so far)"};
        }
        if (rowsPerFrame * static_cast<std::uint64_t>(frames) > static_cast<std::uint64_t>(kMaxRows)) {
            return Refusal{"the picture would have more than " + std::to_string(kMaxRows) + " rows"};
        }
        // Takes the compressed data as raw blocks, without decompressing it. The loop has to run
        // to the closing null, or the next record would not be found.
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return gifError(gif->Error);
        while (block != nullptr) {
            if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return gifError(gif->Error);
        }
    }
    if (frames == 0) return Refusal{"GIF without any image"};
    return std::nullopt;
}

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
};

// The frame's rectangle clipped to the canvas.
Rect clippedRect(const GifFileType* gif) {
    const GifImageDesc& d = gif->Image;
    Rect rect;
    // On a canvas 100 wide, a frame at left 90 and 30 wide gives left 90 and width 10. One at left
    // 120 gives left 100 and width 0, so the drawing loops have nothing to do.
    rect.left = std::min(d.Left, gif->SWidth);
    rect.top = std::min(d.Top, gif->SHeight);
    rect.width = std::max(0, std::min(d.Left + d.Width, gif->SWidth) - rect.left);
    rect.height = std::max(0, std::min(d.Top + d.Height, gif->SHeight) - rect.top);
    return rect;
}

// Canvas bytes for each colour index: grey 0..255 as 1..255, the transparent
// index (and indexes beyond the table) as 0.
std::array<std::uint8_t, 256> canvasColours(const ColorMapObject* map, int transparentIndex) {
    std::array<std::uint8_t, 256> colours{};
    const int count = map != nullptr ? std::min(map->ColorCount, 256) : 0;
    for (int i = 0; i < count; ++i) {
        const GifColorType c = map->Colors[i];
        const std::uint8_t grey = luminance(c.Red, c.Green, c.Blue);
        // Integer arithmetic that keeps 0 free for transparent: grey 0 becomes 1, 128 stays 128
        // and 255 stays 255. Converting back keeps both ends exact but may lose one level in
        // between, as 128 returns as 127.
        colours[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(1 + grey * 254 / 255);
    }
    // Done after the table is filled, so that the transparent index wins over the colour the table
    // gives it.
    if (transparentIndex >= 0 && transparentIndex < 256) colours[static_cast<std::size_t>(transparentIndex)] = kTransparent;
    return colours;
}

// The frame's row order in the file: interlaced frames come in four passes.
std::vector<int> frameRowOrder(int height, bool interlaced) {
    // Element n is the frame row that the n-th decoded line belongs to. Each row occurs once, so
    // following this order reads the frame completely.
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    // For a height of 10 the passes give 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    constexpr std::array<int, 4> kStart{0, 4, 2, 1};
    constexpr std::array<int, 4> kStep{8, 8, 4, 2};
    for (std::size_t pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
    }
    return order;
}

// Replays the frames onto one canvas, keeping between frames the canvas, the last rectangle with
// its disposal, and the pixels saved under it. Needs a freshly opened handle, with the bounds
// already checked by countFrames. The handle, the deadline and the shades are borrowed and must
// outlive the painter.
class CanvasPainter {
public:
    CanvasPainter(GifFileType* gif, const ConversionDeadline& deadline, ShadeImage& shades)
        : gif_(gif), deadline_(deadline), width_(gif->SWidth), height_(gif->SHeight), shades_(shades),
          canvas_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), kTransparent),
          rowsPerFrame_(static_cast<int>(rowsForImage(static_cast<std::uint64_t>(width_), static_cast<std::uint64_t>(height_)))) {}

    std::optional<Refusal> paintAll() {
        FrameControl control;
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return gifError(gif_->Error);
            if (type == TERMINATE_RECORD_TYPE) return std::nullopt;
            if (type == EXTENSION_RECORD_TYPE) {
                if (!readExtension(gif_, control)) return gifError(gif_->Error);
                continue;
            }
            if (type != IMAGE_DESC_RECORD_TYPE) continue;
            if (DGifGetImageDesc(gif_) == GIF_ERROR) return gifError(gif_->Error);
            if (auto refusal = checkFrameSize(gif_)) return refusal;
            if (auto refusal = paintFrame(control)) return refusal;
            // Scaled before the next frame's disposal is applied, so each frame is captured as
            // shown, and the disposal of the last frame has no effect.
            scaleCanvas();
            // A graphic control block applies to one image. Without this reset, a later frame
            // without its own block would inherit the transparency and disposal of this one.
            control = FrameControl{};
        }
    }

private:
    std::optional<Refusal> paintFrame(const FrameControl& control) {
        // Comes before saveRect, for two reasons: it may still need the old saved_ pixels, and
        // what is saved next must be the canvas after this disposal.
        disposePrevious();
        const GifImageDesc& d = gif_->Image;
        // A frame's own colour table takes precedence over the one shared by the file.
        const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif_->SColorMap;
        if (map == nullptr) return Refusal{"GIF frame without a colour table"};
        const auto colours = canvasColours(map, control.transparentIndex);
        const Rect rect = clippedRect(gif_);
        // Must happen before the first pixel is drawn, as it keeps what the frame is about to
        // cover.
        if (control.disposal == DISPOSE_PREVIOUS) saveRect(rect);
        // As wide as the whole frame, not the clipped part, because giflib delivers complete
        // lines.
        line_.resize(static_cast<std::size_t>(std::max(d.Width, 0)));
        for (const int y : frameRowOrder(d.Height, d.Interlace)) {
            if (deadline_.passed()) return deadline_.refusal();
            // Called for rows outside the canvas too, before they are skipped: lines come strictly
            // in sequence, so leaving one out would shift all later rows.
            if (DGifGetLine(gif_, line_.data(), d.Width) == GIF_ERROR) return gifError(gif_->Error);
            const int canvasY = d.Top + y;
            if (canvasY < rect.top || canvasY >= rect.top + rect.height) continue;
            std::uint8_t* row = &canvas_[static_cast<std::size_t>(canvasY) * static_cast<std::size_t>(width_)];
            for (int x = 0; x < rect.width; ++x) {
                // rect.left equals d.Left whenever this loop runs, since a frame that starts
                // beyond the right edge has a clipped width of 0.
                const std::uint8_t colour = colours[line_[static_cast<std::size_t>(rect.left - d.Left + x)]];
                // Transparent pixels are not written, so what earlier frames left there stays
                // visible.
                if (colour != kTransparent) row[rect.left + x] = colour;
            }
        }
        previousRect_ = rect;
        previousDisposal_ = control.disposal;
        return std::nullopt;
    }

    void disposePrevious() {
        const Rect& r = previousRect_;
        // Also the case for the first frame, when previousRect_ is still empty.
        if (r.width <= 0 || r.height <= 0) return;  // a frame wholly outside the canvas
        // Background disposal clears to transparent, not to the file's background colour.
        if (previousDisposal_ == DISPOSE_BACKGROUND) {
            for (int y = r.top; y < r.top + r.height; ++y) {
                std::fill_n(&canvas_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(r.left)],
                            r.width, kTransparent);
            }
        } else if (previousDisposal_ == DISPOSE_PREVIOUS && !saved_.empty()) {
            // saved_ holds the rows packed at r.width, while the canvas is stepped by its full
            // width; r is the same rectangle saveRect was given.
            for (int y = 0; y < r.height; ++y) {
                std::copy_n(&saved_[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width)], r.width,
                            &canvas_[static_cast<std::size_t>(r.top + y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(r.left)]);
            }
        }
        previousDisposal_ = DISPOSAL_UNSPECIFIED;
    }

    void saveRect(const Rect& r) {
        saved_.resize(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height));
        // An empty rectangle may start at the canvas's lower or right edge, where forming the
        // element address below would go out of bounds.
        if (saved_.empty()) return;
        for (int y = 0; y < r.height; ++y) {
            std::copy_n(&canvas_[static_cast<std::size_t>(r.top + y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(r.left)],
                        r.width, &saved_[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width)]);
        }
    }

    void scaleCanvas() {
        // A new scaler for each frame, all writing into the same shades_: this is how the frames
        // end up stacked in one picture.
        ShadeScaler scaler(width_, height_, rowsPerFrame_, shades_);
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(width_));
        std::vector<std::uint8_t> alpha(static_cast<std::size_t>(width_));
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* row = &canvas_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)];
            for (std::size_t x = 0; x < grey.size(); ++x) {
                alpha[x] = row[x] == kTransparent ? 0 : 255;
                // Reverses the shift made in canvasColours: 1 becomes 0 and 255 stays 255.
                // Transparent pixels get white with alpha 0.
                grey[x] = row[x] == kTransparent ? 255 : static_cast<std::uint8_t>((row[x] - 1) * 255 / 254);
            }
            scaler.addRow(grey, alpha);
        }
    }

    GifFileType* gif_;
    const ConversionDeadline& deadline_;
    // canvas_ and rowsPerFrame_ are initialised from width_ and height_, so these two must stay
    // declared before them.
    int width_;
    int height_;
    ShadeImage& shades_;
    std::vector<std::uint8_t> canvas_;
    int rowsPerFrame_;
    std::vector<GifPixelType> line_;
    // Meaningful only while previousDisposal_ is DISPOSE_PREVIOUS. It is never larger than the
    // canvas, hence the factor of 2 in the memory check of decodeGif.
    std::vector<std::uint8_t> saved_;
    Rect previousRect_;
    int previousDisposal_ = DISPOSAL_UNSPECIFIED;
};

// One frame on a canvas too large to keep: rows go straight to the scaler.
std::optional<Refusal> streamSingleFrame(GifFileType* gif, const ConversionDeadline& deadline, ShadeImage& shades) {
    // Its disposal is not used in this function: no second frame follows that could show the
    // effect.
    FrameControl control;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gifError(gif->Error);
        if (type == TERMINATE_RECORD_TYPE) return Refusal{"GIF without any image"};
        if (type == EXTENSION_RECORD_TYPE) {
            if (!readExtension(gif, control)) return gifError(gif->Error);
            continue;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) break;
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error);
    if (auto refusal = checkFrameSize(gif)) return refusal;
    const GifImageDesc& d = gif->Image;
    // The scaler takes rows from top to bottom, but interlaced rows arrive in four passes and
    // would have to be kept until the last one.
    if (d.Interlace) return Refusal{"interlaced GIF of more than " + std::to_string(kCanvasPixels) + " pixels"};
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return Refusal{"GIF frame without a colour table"};
    const auto colours = canvasColours(map, control.transparentIndex);
    const Rect rect = clippedRect(gif);
    const int width = gif->SWidth;
    ShadeScaler scaler(width, gif->SHeight, static_cast<int>(rowsForImage(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(gif->SHeight))), shades);
    std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(d.Width, 0)));
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width), 255);
    std::vector<std::uint8_t> alpha(static_cast<std::size_t>(width), 0);
    for (int y = 0; y < gif->SHeight; ++y) {
        if (deadline.passed()) return deadline.refusal();
        // Both rows are reset each time, so that canvas rows above, below or beside the frame
        // count as transparent and do not repeat the row before.
        std::fill(grey.begin(), grey.end(), 255);
        std::fill(alpha.begin(), alpha.end(), 0);
        const int frameY = y - d.Top;
        if (frameY >= 0 && frameY < d.Height) {
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return gifError(gif->Error);
            for (int x = 0; y >= rect.top && y < rect.top + rect.height && x < rect.width; ++x) {
                const std::uint8_t colour = colours[line[static_cast<std::size_t>(rect.left - d.Left + x)]];
                if (colour == kTransparent) continue;
                grey[static_cast<std::size_t>(rect.left + x)] = static_cast<std::uint8_t>((colour - 1) * 255 / 254);
                alpha[static_cast<std::size_t>(rect.left + x)] = 255;
            }
        }
        scaler.addRow(grey, alpha);
    }
    return std::nullopt;
}

}  // namespace

ShadeResult decodeGif(std::span<const std::uint8_t> file, const ConversionDeadline& deadline) {
    int frames = 0;
    {
        // The counting walk uses up its reader, so the file is opened again for drawing. The inner
        // scope closes the first handle before that.
        auto opened = openGif(file);
        if (auto* refusal = std::get_if<Refusal>(&opened)) return *refusal;
        if (auto refusal = countFrames(std::get<0>(opened)->gif.get(), deadline, frames)) return *refusal;
    }
    auto opened = openGif(file);
    if (auto* refusal = std::get_if<Refusal>(&opened)) return *refusal;
    GifFileType* gif = std::get<0>(opened)->gif.get();
    ShadeImage shades;
    const std::uint64_t canvas = static_cast<std::uint64_t>(gif->SWidth) * static_cast<std::uint64_t>(gif->SHeight);
    // The painter may need the canvas and a saved copy of equal size, one byte per pixel each:
    // 3000 x 3000 asks for up to 18000000 bytes. A single frame that exceeds the allowance is
    // streamed instead.
    if (frames == 1 && (canvas > kCanvasPixels || 2 * canvas > workingMemoryBeside(file.size()))) {
        if (auto refusal = streamSingleFrame(gif, deadline, shades)) return *refusal;
        return shades;
    }
    // Reached with more than one frame only, because a single frame over this limit was streamed
    // above. Animations need the canvas, as each frame builds on the one before.
    if (2 * canvas > workingMemoryBeside(file.size())) {
        return Refusal{"an animated GIF whose canvas (" + std::to_string(gif->SWidth) + " x " + std::to_string(gif->SHeight) +
                       ") needs more than " + std::to_string(workingMemoryBeside(file.size()) / (1024 * 1024)) +
                       " MiB to draw"};
    }
    CanvasPainter painter(gif, deadline, shades);
    // A refusal midway drops the frames already scaled; the caller gets the whole picture or none.
    if (auto refusal = painter.paintAll()) return *refusal;
    return shades;
}

}  // namespace display_ctl::pictures::detail
