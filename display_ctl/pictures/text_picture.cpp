/*
 * Draws UTF-8 text as one-bit glyphs into a picture 24 columns wide. renderText checks the limits,
 * opens the font, splits the decoded text into paragraphs and lets LineBreaker lay them out before
 * anything is drawn, since the number of lines sets the picture's height. Glyphs are rendered once
 * into GlyphCache, and the placed lines only point into it. The cache must therefore outlive the
 * lines, and the font's size has to be set before the cache loads its first glyph.
 */
#include "display_ctl/pictures/text_picture.h"

#include <map>
#include <memory>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace display_ctl::pictures {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct LibraryCloser {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
// A face belongs to its library, and FT_Done_FreeType also destroys the faces still open. The face
// handle must go first, which renderText gets by declaring it after the library handle.
struct FaceCloser {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using LibraryHandle = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryCloser>;
using FaceHandle = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceCloser>;

// A glyph rendered in one bit, kept as bytes (one per pixel).
struct Glyph {
    int left = 0;   // from the pen to the bitmap's first column
    int top = 0;    // from the baseline up to the bitmap's first row
    int width = 0;
    int rows = 0;
    int advance = 0;
    std::vector<std::uint8_t> ink;  // width x rows, 1 = ink
};

// The glyph is borrowed from GlyphCache, and x is the pen position; drawGlyph adds the glyph's own
// left offset.
struct PlacedGlyph {
    const Glyph* glyph;
    int x;
};
using Line = std::vector<PlacedGlyph>;

// One code point from UTF-8 at `at`; malformed bytes become U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) { extra = 1; value = lead & 0x1FU; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; value = lead & 0x0FU; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; value = lead & 0x07U; }
    else return kReplacement;
    for (int i = 0; i < extra; ++i) {
        // The byte that breaks a sequence is not consumed: C3 41 yields U+FFFD and then 'A'.
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return kReplacement;
        value = value << 6 | (static_cast<unsigned char>(text[at++]) & 0x3FU);
    }
    // Indexed by the number of continuation bytes, this rejects overlong forms: C0 80 decodes to
    // 0, below 0x80. Surrogates and values past U+10FFFF are refused too.
    const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kReplacement;
    return value;
}

class GlyphCache {
public:
    explicit GlyphCache(FT_Face face) : face_(face) {}

    // Returned pointers stay valid while the cache lives, because inserting into a std::map does
    // not move its other elements.
    const Glyph* glyph(char32_t codePoint) {
        if (auto found = glyphs_.find(codePoint); found != glyphs_.end()) return &found->second;
        // The entry exists before loading, so a glyph that fails to load is remembered as empty
        // with no advance and is not tried again.
        Glyph& glyph = glyphs_[codePoint];
        if (FT_Load_Char(face_, codePoint, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return &glyph;
        // FreeType reuses this slot for the next glyph loaded, so everything needed is copied out.
        const FT_GlyphSlot slot = face_->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        // The advance is in 1/64 pixel.
        glyph.advance = static_cast<int>(slot->advance.x >> 6);
        // A bitmap in another pixel mode keeps its advance but gets no ink, since the unpacking
        // below expects one bit per pixel.
        if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO) return &glyph;
        glyph.width = static_cast<int>(bitmap.width);
        glyph.rows = static_cast<int>(bitmap.rows);
        glyph.ink.resize(static_cast<std::size_t>(glyph.width) * static_cast<std::size_t>(glyph.rows));
        for (int y = 0; y < glyph.rows; ++y) {
            // Rows are pitch bytes apart, which can exceed the bytes that width needs. The
            // leftmost pixel is the highest bit: x = 9 is bit 6 of byte 1.
            const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
            for (int x = 0; x < glyph.width; ++x) {
                glyph.ink[static_cast<std::size_t>(y * glyph.width + x)] = (row[x / 8] >> (7 - x % 8)) & 1U;
            }
        }
        return &glyph;
    }

private:
    FT_Face face_;
    std::map<char32_t, Glyph> glyphs_;
};

// Lines of placed glyphs: words kept whole where they fit, a word wider than
// the display broken between glyphs.
class LineBreaker {
public:
    LineBreaker(GlyphCache& glyphs) : glyphs_(glyphs), spaceAdvance_(glyphs.glyph(U' ')->advance) {}

    // Each paragraph opens a line even when it has no words, so blank lines keep their height.
    void addParagraph(const std::vector<char32_t>& text) {
        lines_.emplace_back();
        x_ = 0;
        std::vector<const Glyph*> word;
        for (const char32_t c : text) {
            if (c == U' ') {
                placeWord(word);
                word.clear();
                // Spaces are only counted here and become a gap when a word follows on the same
                // line. Leading and trailing spaces thus take no room.
                spacesBefore_ += 1;
                continue;
            }
            word.push_back(glyphs_.glyph(c));
        }
        placeWord(word);
        spacesBefore_ = 0;
    }

    [[nodiscard]] const std::vector<Line>& lines() const { return lines_; }

private:
    // A word ending exactly at column 24 still fits: pen 12, gap 4 and width 8 stay on the line,
    // while width 10 would reach 26 and starts a new line without the gap.
    void placeWord(const std::vector<const Glyph*>& word) {
        if (word.empty()) return;
        int width = 0;
        for (const Glyph* g : word) width += g->advance;
        const int gap = lines_.back().empty() ? 0 : spacesBefore_ * spaceAdvance_;
        spacesBefore_ = 0;
        if (!lines_.back().empty() && x_ + gap + width > kColumns) newLine();
        else x_ += gap;
        for (const Glyph* g : word) {
            // A glyph wider than the display is still placed when its line is empty; breaking
            // there would only add blank lines.
            if (!lines_.back().empty() && x_ + g->advance > kColumns) newLine();
            lines_.back().push_back({g, x_});
            x_ += g->advance;
        }
    }

    void newLine() {
        lines_.emplace_back();
        x_ = 0;
    }

    GlyphCache& glyphs_;
    int spaceAdvance_;
    std::vector<Line> lines_;
    int x_ = 0;
    int spacesBefore_ = 0;
};

// Starts with one paragraph, so text ending in a line feed yields a last empty one. Dropping
// carriage returns makes CR LF count as a single break.
std::vector<std::vector<char32_t>> paragraphs(std::string_view text) {
    std::vector<std::vector<char32_t>> result(1);
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = nextCodePoint(text, at);
        if (c == U'\n') result.emplace_back();
        else if (c == U'\r') continue;
        else result.back().push_back(c == U'\t' ? U' ' : c);
    }
    return result;
}

void drawGlyph(Picture& picture, const PlacedGlyph& placed, int baseline) {
    const Glyph& g = *placed.glyph;
    for (int y = 0; y < g.rows; ++y) {
        for (int x = 0; x < g.width; ++x) {
            // Only ink is written, so where glyph boxes overlap a later glyph does not erase an
            // earlier one.
            if (g.ink[static_cast<std::size_t>(y * g.width + x)] != 0) {
                picture.setLit(baseline - g.top + y, placed.x + g.left + x, true);
            }
        }
    }
}

}  // namespace

PictureResult renderText(std::string_view text, const TextOptions& options) {
    if (text.empty()) return Refusal{"no text to show"};
    if (text.size() > kMaxTextBytes) return Refusal{"text longer than " + std::to_string(kMaxTextBytes) + " bytes"};
    if (options.pixelSize < kMinTextPixels || options.pixelSize > kMaxTextPixels) {
        return Refusal{"text size must be " + std::to_string(kMinTextPixels) + " to " + std::to_string(kMaxTextPixels) + " pixels"};
    }
    FT_Library rawLibrary = nullptr;
    if (FT_Init_FreeType(&rawLibrary) != 0) return Refusal{"the font library could not start"};
    const LibraryHandle library(rawLibrary);
    FT_Face rawFace = nullptr;
    if (FT_New_Face(library.get(), options.fontPath.c_str(), 0, &rawFace) != 0) {
        return Refusal{"the font " + options.fontPath + " could not be loaded"};
    }
    const FaceHandle face(rawFace);
    // A width of 0 tells FreeType to use the same value as the height.
    if (FT_Set_Pixel_Sizes(face.get(), 0, static_cast<FT_UInt>(options.pixelSize)) != 0) {
        return Refusal{"the font " + options.fontPath + " has no size of " + std::to_string(options.pixelSize) + " pixels"};
    }
    // Metrics are in 1/64 pixel and are rounded up: 1184 (18.5 pixels) becomes 1247 >> 6 = 19.
    const int ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    const int lineHeight = static_cast<int>((face->size->metrics.height + 63) >> 6);

    GlyphCache glyphs(face.get());
    LineBreaker breaker(glyphs);
    for (const auto& paragraph : paragraphs(text)) breaker.addParagraph(paragraph);
    const auto& lines = breaker.lines();
    // Counted in 64 bits and compared with the limit before the picture is created, so the cast to
    // int below cannot overflow.
    const std::uint64_t rows = static_cast<std::uint64_t>(lines.size()) * static_cast<std::uint64_t>(lineHeight);
    if (rows > static_cast<std::uint64_t>(kMaxRows)) {
        return Refusal{"the text would take more than " + std::to_string(kMaxRows) + " rows"};
    }
    Picture picture(static_cast<int>(rows));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int baseline = static_cast<int>(i) * lineHeight + ascender;
        for (const PlacedGlyph& placed : lines[i]) drawGlyph(picture, placed, baseline);
    }
    return picture;
}

}  // namespace display_ctl::pictures
