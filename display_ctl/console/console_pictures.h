// The console's picture routes: the library with each picture's pixels, an
// uploaded image's preview and its saving, text as a picture, play and
// remove. The uploads are the API's one body that is no JSON: an image
// (image/* or application/octet-stream) of at most 32 MiB, converted by the
// same code as `display_ctl picture add`, one at a time on a thread of its own
// (the turn is taken from the headers: 503 with Retry-After while another one
// is converted), given up at its deadline or when the console stops. The
// library's listing sends each picture's first kThumbnailRows rows.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "display_ctl/console/console_handler.h"
#include "display_ctl/store/picture_library.h"
#include "display_ctl/pictures/picture.h"
#include "display_ctl/pictures/shades.h"

namespace display_ctl::console {

inline constexpr std::array<std::string_view, 2> kImageTypes{"image/*", "application/octet-stream"};
inline constexpr BodyRule kImageBody{pictures::kMaxFileBytes, kImageTypes, true};
// How long a client is told to wait while another image is converted.
inline constexpr int kRetryAfterSeconds = 1;
// The most rows of a picture the listing sends (its thumbnail shows fewer).
inline constexpr int kThumbnailRows = kListedRowsKept;

// ?threshold=N&dither=1&invert=1&force=1 ("1", "true", "0", "false", "").
struct UploadOptions {
    pictures::ConversionOptions conversion;
    bool force = false;
};
std::variant<UploadOptions, Refusal> parseUploadOptions(const HttpRequest& req);

// {"name": ..., "text": ..., "size": N, "preview": bool, "force": bool};
// name is needed unless preview is true.
struct TextRequest {
    std::string name;
    std::string text;
    int size = 0;
    bool preview = false;
    bool force = false;
};
std::variant<TextRequest, Refusal> parseTextBody(std::string_view body);

// The lit pixels, 3 bytes a row (column 0 the first byte's high bit), top row
// first, in base64: {"rows": N, "bits": "..."}. `isLit(row, column)`.
template <typename Lit>
nlohmann::json pixelsJson(int rows, Lit isLit);
std::string base64(std::string_view bytes);

void listPictures(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void previewUpload(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void saveUpload(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void textPicture(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void playNamedPicture(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void removeNamedPicture(RouteContext& context, const HttpRequest& req, HttpResponse& res);
// POST /api/pictures/{name}/restore: the picture NAME removed last, back from the trash.
void restoreNamedPicture(RouteContext& c, const HttpRequest& req, HttpResponse& res);

template <typename Lit>
nlohmann::json pixelsJson(int rows, Lit isLit) {
    std::string packed(static_cast<std::size_t>(rows) * 3, '\0');
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < pictures::kColumns; ++column) {
            if (!isLit(row, column)) continue;
            auto& byte = packed[static_cast<std::size_t>(row) * 3 + static_cast<std::size_t>(column / 8)];
            byte = static_cast<char>(static_cast<unsigned char>(byte) | (0x80U >> (column % 8)));
        }
    }
    return {{"rows", rows}, {"bits", base64(packed)}};
}

}  // namespace display_ctl::console
