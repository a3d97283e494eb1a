/*
 * Answers the picture requests: lists the library, turns uploaded images and text into pictures,
 * and plays, removes and restores entries by name. The handlers that change something run their
 * checks in order and answer with the first refusal, so later steps work on input already checked.
 * An upload is split in two: its checks run at once, while the conversion is left in the
 * response's work for another thread. Text is rendered right away. Both end in savePicture unless
 * only a preview was asked for; play, remove and restore poke the watcher before they answer.
 */
#include "display_ctl/console/console_pictures.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "display_ctl/console/console_state.h"
#include "display_ctl/store/picture_files.h"
#include "display_ctl/store/picture_library.h"
#include "display_ctl/pictures/bitmap_file.h"
#include "display_ctl/pictures/convert.h"
#include "display_ctl/pictures/text_picture.h"
#include "state/state_entries.h"

namespace display_ctl::console {

using nlohmann::json;

namespace {

// A view of the same memory, not a copy: the text must outlive whatever reads the bytes.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

json pictureJson(const pictures::Picture& picture) {
    return pixelsJson(picture.rowCount(), [&](int row, int column) { return picture.isLit(row, column); });
}

// An empty value counts as true, so naming a flag in the query is enough to switch it on. Nullopt
// stands for a word that is neither, which the caller refuses.
std::optional<bool> flagOf(const std::string& value) {
    if (value.empty() || value == "1" || value == "true") return true;
    if (value == "0" || value == "false") return false;
    return std::nullopt;
}

// The state-changing rules of the JSON routes, for a body that may also be
// left out: {} or nothing.
Check checkEmptyWrite(const HttpRequest& req) {
    if (Check refusal = checkWrite(req)) {
        return refusal;
    }
    // A missing body is accepted only after checkWrite has passed, so the header rules hold for it
    // as well.
    if (req.body.empty()) return std::nullopt;
    const auto parsed = parseStrictJson(req.body);
    if (!parsed || !parsed->is_object() || !parsed->empty()) return Refusal{400, "expected {} or no body"};
    return std::nullopt;
}

// The library picture a route's path names: 400 for no picture name, 404
// when there is no such entry.
Check checkNamedPicture(const RouteContext& c, const std::string& name) {
    if (auto problem = pictureNameProblem(name)) return Refusal{400, *problem};
    const auto path = state::libraryPicturePath(c.settings.stateDir, name);
    // Only a missing entry is refused here; an entry in another state goes on to the library call,
    // whose own error becomes the answer if it fails.
    if (platform::examineEntry(path, false).state == platform::EntryState::missing) {
        return Refusal{404, path.string() + ": no such picture"};
    }
    return std::nullopt;
}

// The answer when the library already has a picture of that name; `forceWord`
// is how the request would say to replace it.
Refusal nameTaken(const RouteContext& c, const std::string& name, std::string_view forceWord) {
    return {409, state::libraryPicturePath(c.settings.stateDir, name).string() + ": a picture of that name exists; " +
                     std::string(forceWord) + " replaces it"};
}

// The name a new picture is to be saved under: 400 for no picture name, 409
// when it is taken and the request does not replace it.
Check checkNewName(const RouteContext& c, const std::string& name, bool force, std::string_view forceWord) {
    if (auto problem = pictureNameProblem(name)) return Refusal{400, *problem};
    // Looked at before a picture is made, so a taken name costs no conversion. It reserves
    // nothing: the name can still be taken before the save, which savePicture then answers with a
    // 409 of its own.
    if (takenNameLine(c.settings.stateDir, name, force)) return nameTaken(c, name, forceWord);
    return std::nullopt;
}

// Saves a converted picture in the library and answers with it.
void savePicture(const RouteContext& c, const std::string& name, const pictures::Picture& picture, bool force,
                 HttpResponse& res) {
    const SaveResult saved = saveLibraryPicture(c.settings.stateDir, name, pictures::bitmapFileBytes(picture), force);
    switch (saved.outcome) {
    case SaveOutcome::saved: {
        json body = pictureJson(picture);
        body["name"] = name;
        answer(res, 200, body);
        return;
    }
    case SaveOutcome::exists:
        refuse(res, nameTaken(c, name, "force=1"));
        return;
    case SaveOutcome::failed:
        break;
    }
    refuse(res, {500, saved.error});
}

// Checks an upload's headers and options and hands the conversion to a
// thread of its own (the server took the conversion's turn from the headers
// and holds it until the work is done); `name` empty: a preview.
void convertUpload(RouteContext& c, const HttpRequest& req, HttpResponse& res, const std::string& name) {
    // Only the origin and host are checked here, not the Content-Type as in checkWrite, since the
    // body is an image and not JSON.
    if (Check refusal = checkOrigin(req.header("Origin"), req.header("Host"))) {
        refuse(res, *refusal);
        return;
    }
    const auto options = parseUploadOptions(req);
    if (const auto* refusal = std::get_if<Refusal>(&options)) {
        refuse(res, *refusal);
        return;
    }
    const auto& upload = std::get<UploadOptions>(options);
    if (!name.empty()) {
        if (Check refusal = checkNewName(c, name, upload.force, "force=1")) {
            refuse(res, *refusal);
            return;
        }
    }
    if (req.body.empty()) {
        refuse(res, {400, "the upload is empty: send the image as the body, with its Content-Length"});
        return;
    }
    // Runs after this function has returned. The name and the options are copied because they may
    // end with this call; c and req are held by reference and must last until the work is done.
    // The answer goes into out, not res.
    res.work = [&c, &req, name, upload](HttpResponse& out, std::stop_token stop) {
        if (c.settings.beforeConverting) c.settings.beforeConverting(stop);
        const pictures::ConversionDeadline deadline(pictures::kConversionTime, stop);
        const pictures::PictureResult result = pictures::convertImage(asBytes(req.body), upload.conversion, deadline);
        if (const auto* refusal = std::get_if<pictures::Refusal>(&result)) {
            refuse(out, {400, pictures::refusalLine("the upload", *refusal)});
            return;
        }
        const auto& picture = std::get<pictures::Picture>(result);
        if (name.empty()) {
            answer(out, 200, pictureJson(picture));
            return;
        }
        savePicture(c, name, picture, upload.force, out);
    };
}

}  // namespace

// Packs up to three bytes into 24 bits and writes them as four digits of 6 bits each, filling a
// short last group with '='. For "Ma" (0x4D, 0x61) the group is 0x4D6100, which gives 19, 22 and
// 4: "TWE=". Empty input gives empty text.
std::string base64(std::string_view bytes) {
    static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Cast to unsigned char first: where char is signed, a byte from 0x80 up would be
        // sign-extended and overwrite the bits of its neighbours.
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        text += kDigits[group >> 18 & 63U];
        text += kDigits[group >> 12 & 63U];
        text += i + 1 < bytes.size() ? kDigits[group >> 6 & 63U] : '=';
        text += i + 2 < bytes.size() ? kDigits[group & 63U] : '=';
    }
    return text;
}

// Starts from the defaults and applies the query in order, so the last of a repeated key wins,
// though an empty threshold changes nothing. An unknown key or a bad value refuses the whole
// upload instead of being passed over.
std::variant<UploadOptions, Refusal> parseUploadOptions(const HttpRequest& req) {
    UploadOptions options;
    for (const auto& [key, value] : req.query) {
        if (key == "threshold") {
            if (value.empty()) continue;  // the page's default
            int number = -1;
            const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), number);
            // The whole value must be used up and in range: "12x" stops early, "300" is too large,
            // and "+5" is no number to from_chars.
            if (problem != std::errc{} || end != value.data() + value.size() || number < 0 || number > 255) {
                return Refusal{400, "threshold '" + value + "' is no number from 0 to 255"};
            }
            options.conversion.threshold = number;
            continue;
        }
        bool* flag = key == "dither" ? &options.conversion.dither
                     : key == "invert" ? &options.conversion.invert
                     : key == "force"  ? &options.force
                                       : nullptr;
        if (flag == nullptr) return Refusal{400, "unknown parameter '" + key + "' (threshold, dither, invert, force)"};
        const auto on = flagOf(value);
        if (!on) return Refusal{400, key + " '" + value + "' is none of 1, true, 0, false"};
        *flag = *on;
    }
    return options;
}

// Takes known members of the right type only; a known name with a wrong type falls through to the
// last branch and is refused like an unknown one. The contents of name and text aren't judged
// here, so an empty string passes and is left to the name check and the renderer.
std::variant<TextRequest, Refusal> parseTextBody(std::string_view body) {
    const auto parsed = parseStrictJson(body);
    if (!parsed) return Refusal{400, "malformed JSON (one value, no repeated key, only whitespace around it)"};
    if (!parsed->is_object()) return Refusal{400, R"(expected {"name": ..., "text": ..., "size": N, "preview": bool})"};
    TextRequest request;
    request.size = pictures::kDefaultTextPixels;
    for (const auto& [key, value] : parsed->items()) {
        if (key == "name" && value.is_string()) {
            request.name = value.get<std::string>();
        } else if (key == "text" && value.is_string()) {
            request.text = value.get<std::string>();
        } else if (key == "size" && value.is_number_integer()) {
            // Read as 64 bits and checked before it is narrowed: 4294967316 would turn into 20 as
            // a 32-bit int and could pass for a proper size.
            const auto size = value.get<std::int64_t>();
            if (size < pictures::kMinTextPixels || size > pictures::kMaxTextPixels) {
                return Refusal{400, "size must be from " + std::to_string(pictures::kMinTextPixels) + " to " +
                                        std::to_string(pictures::kMaxTextPixels) + " pixels"};
            }
            request.size = static_cast<int>(size);
        } else if (key == "preview" && value.is_boolean()) {
            request.preview = value.get<bool>();
        } else if (key == "force" && value.is_boolean()) {
            request.force = value.get<bool>();
        } else {
            return Refusal{400, "'" + key + "' is no member of a text request, or not of its type "
                                             "(name, text: strings; size: an integer; preview, force: true or false)"};
        }
    }
    if (!parsed->contains("text")) return Refusal{400, "text is missing"};
    // Asked only once the loop is done, because preview may come after the other members.
    if (!request.preview && !parsed->contains("name")) return Refusal{400, "name is missing (or preview: true)"};
    return request;
}

void listPictures(RouteContext& c, const HttpRequest&, HttpResponse& res) {
    const LibraryListing listing = listLibrary(c.settings.stateDir);
    if (!listing.error.empty()) {
        refuse(res, {500, listing.error});
        return;
    }
    json pictures = json::array();
    for (const LibraryEntry& entry : listing.entries) {
        // A tall picture sends only its first rows as a thumbnail, and "rows" still tells its full
        // height. One with fewer rows than the limit is sent whole.
        const int shown = std::min(entry.rows, kThumbnailRows);
        json item = pixelsJson(shown, [&](int row, int column) { return entry.isLit(row, column); });
        item["rows"] = entry.rows;
        item["thumbnailRows"] = shown;
        item["name"] = entry.name;
        item["playing"] = entry.playing;
        pictures.push_back(std::move(item));
    }
    answer(res, 200, {{"pictures", pictures}, {"skipped", listing.skipped}});
}

// The empty name is what makes convertUpload answer with the pixels and save nothing.
void previewUpload(RouteContext& c, const HttpRequest& req, HttpResponse& res) { convertUpload(c, req, res, {}); }

void saveUpload(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    convertUpload(c, req, res, req.nameInPath);
}

void textPicture(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    if (Check refusal = checkWrite(req)) {
        refuse(res, *refusal);
        return;
    }
    const auto parsed = parseTextBody(req.body);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        refuse(res, *refusal);
        return;
    }
    const auto& request = std::get<TextRequest>(parsed);
    // A name sent along with a preview is neither checked nor saved under.
    if (!request.preview) {
        if (Check refusal = checkNewName(c, request.name, request.force, "force: true")) {
            refuse(res, *refusal);
            return;
        }
    }
    pictures::TextOptions options;
    options.pixelSize = request.size;
    const pictures::PictureResult result = pictures::renderText(request.text, options);
    if (const auto* refusal = std::get_if<pictures::Refusal>(&result)) {
        refuse(res, {400, pictures::refusalLine("the text", *refusal)});
        return;
    }
    const auto& picture = std::get<pictures::Picture>(result);
    if (request.preview) {
        answer(res, 200, pictureJson(picture));
        return;
    }
    savePicture(c, request.name, picture, request.force, res);
}

void playNamedPicture(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    Check refusal = checkEmptyWrite(req);
    // Looked up only when the write rules are met, so a request that breaks them isn't told
    // whether the picture exists.
    if (!refusal) refusal = checkNamedPicture(c, req.nameInPath);
    if (refusal) {
        refuse(res, *refusal);
        return;
    }
    const Status placed = playPicture(c.settings.stateDir, req.nameInPath);
    if (!placed.ok()) {
        refuse(res, {409, placed.error});
        return;
    }
    // Asks for the library too: its listing marks the picture that is playing, so playing another
    // one changes it.
    c.watcher.poke(true);
    answer(res, 200, {{"playing", req.nameInPath}});
}

void removeNamedPicture(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    Check refusal = checkEmptyWrite(req);
    if (!refusal) refusal = checkNamedPicture(c, req.nameInPath);
    if (refusal) {
        refuse(res, *refusal);
        return;
    }
    // The check above was a separate look, so the entry may have gone since; what this call
    // reports decides the answer.
    const Status removed = removeLibraryPicture(c.settings.stateDir, req.nameInPath);
    if (!removed.ok()) {
        refuse(res, {500, removed.error});
        return;
    }
    c.watcher.poke(true);
    answer(res, 200, {{"removed", req.nameInPath}});
}

void restoreNamedPicture(RouteContext& c, const HttpRequest& req, HttpResponse& res) {
    Check refusal = checkEmptyWrite(req);
    if (!refusal) {
        // Only the form of the name is checked. checkNamedPicture would answer 404 for a picture
        // the library no longer holds, which is just the case after a removal.
        if (auto problem = pictureNameProblem(req.nameInPath)) refusal = Refusal{400, *problem};
    }
    if (refusal) {
        refuse(res, *refusal);
        return;
    }
    const Status restored = restoreLibraryPicture(c.settings.stateDir, req.nameInPath);
    if (!restored.ok()) {
        refuse(res, {409, restored.error});
        return;
    }
    c.watcher.poke(true);
    answer(res, 200, {{"restored", req.nameInPath}});
}

}  // namespace display_ctl::console
