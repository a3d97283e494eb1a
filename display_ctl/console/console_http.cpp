/*
 * Decodes percent escapes, looks up and sets headers by name, and judges whether a body's media
 * type fits a route's rule. Header names match in any case, query names only exactly. The type
 * check reduces the Content-Type with mediaTypeOf first, so parameters, outer blanks and case
 * don't affect it.
 */
#include "display_ctl/console/console_http.h"

#include <algorithm>
#include <cctype>

#include "display_ctl/store/ascii.h"

namespace display_ctl::console {

namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecodedKeepingNul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '%' && at + 2 < text.size()) {
            const int high = hexDigitValue(text[at + 1]);
            const int low = hexDigitValue(text[at + 2]);
            // A bad digit gives -1 and %00 gives two zeros; both leave the percent sign as it
            // stands and go on with the next character. So "%41" becomes "A", while "%zz" and
            // "%00" stay.
            if (high >= 0 && low >= 0 && (high | low) != 0) {
                out += static_cast<char>(high * 16 + low);
                at += 3;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
}

// An absent name gives nullopt, a name listed with an empty value gives "", and the first of
// repeated names wins.
std::optional<std::string> HttpRequest::queryValue(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Replaces the value of a header already there, so setting the content twice leaves one
// Content-Type.
void HttpResponse::setHeader(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (equalsIgnoringCase(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::setContent(std::string text, std::string type) {
    body = std::move(text);
    setHeader("Content-Type", std::move(type));
}

std::string mediaTypeOf(std::string_view contentType) {
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    std::string lower(type);
    std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return lower;
}

bool acceptsMediaType(const BodyRule& rule, std::string_view contentType) {
    if (rule.mediaTypes.empty()) return true;
    const std::string given = mediaTypeOf(contentType);
    return std::ranges::any_of(rule.mediaTypes, [&](std::string_view accepted) {
        if (accepted.ends_with("/*")) {
            const std::string_view family = accepted.substr(0, accepted.size() - 1);  // "image/"
            // The size test keeps a bare "image/" out, while "image/png" passes.
            return given.size() > family.size() && given.starts_with(family);
        }
        // The given type is in lower case by now, so a rule's types must be written that way too.
        return given == accepted;
    });
}

}  // namespace display_ctl::console
