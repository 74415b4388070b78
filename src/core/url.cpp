#include "core/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/curl_library.hpp"

namespace kestrune::core::url {

namespace {

struct UrlHandleFree {
    const CurlLibrary* curl;
    void operator()(CURLU* h) const { curl->url_cleanup(h); }
};

std::optional<std::string> url_part(const CurlLibrary& curl, CURLU* h, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl.url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string value(out);
    curl.free(out);
    return value;
}

Error url_error(std::string_view text, std::string reason, int code) {
    Error e(fmt::format("invalid URL `{}`: {}", shown(text), reason), code);
    e.with_kind("invalid");
    return e;
}

}  // namespace

std::string Url::authority() const {
    std::string out = ipv6_literal ? "[" + host + "]" : host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string shown(std::string_view text) {
    text = text.substr(0, text.find_first_of("?#"));
    const auto scheme_end = text.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto authority_end = std::min(text.find_first_of("/\\", authority), text.size());
    const auto at = text.substr(authority, authority_end - authority).rfind('@');
    std::string out(text);
    if (at != std::string_view::npos) out.erase(authority, at + 1);
    return out;
}

Result<Url> parse(std::string_view text) {
    // curl reads a C string: an embedded NUL would silently cut the URL short.
    if (text.find('\0') != std::string_view::npos) return fail(url_error(text, "contains a NUL byte", 0));
    const CurlLibrary* curl = TRY(curl_library());
    std::unique_ptr<CURLU, UrlHandleFree> handle(curl->url(), UrlHandleFree{curl});
    if (!handle) return fail(url_error(text, "out of memory", CURLUE_OUT_OF_MEMORY));
    std::string input(text);
    CURLUcode rc = curl->url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(url_error(text, curl->url_strerror(rc), rc));

    Url url;
    url.scheme = url_part(*curl, handle.get(), CURLUPART_SCHEME).value_or("");
    url.user = url_part(*curl, handle.get(), CURLUPART_USER);
    url.password = url_part(*curl, handle.get(), CURLUPART_PASSWORD);
    url.host = url_part(*curl, handle.get(), CURLUPART_HOST).value_or("");
    if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
        url.host = url.host.substr(1, url.host.size() - 2);
        url.ipv6_literal = true;
    }
    url.zone_id = url_part(*curl, handle.get(), CURLUPART_ZONEID);
    if (auto port = url_part(*curl, handle.get(), CURLUPART_PORT)) url.port = static_cast<uint16_t>(std::stoul(*port));
    if (auto port = url_part(*curl, handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT))
        url.effective_port = static_cast<uint16_t>(std::stoul(*port));
    url.path = url_part(*curl, handle.get(), CURLUPART_PATH).value_or("");
    url.query = url_part(*curl, handle.get(), CURLUPART_QUERY);
    url.fragment = url_part(*curl, handle.get(), CURLUPART_FRAGMENT);
    url.normalized = url_part(*curl, handle.get(), CURLUPART_URL).value_or(input);
    return url;
}

}  // namespace kestrune::core::url
