#include "security/media_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"

namespace kestrune::security {

namespace media_detail {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool in_v4_net(const std::array<uint8_t, 16>& b, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, int prefix) {
    uint32_t addr = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    uint32_t net = (uint32_t{a0} << 24) | (uint32_t{a1} << 16) | (uint32_t{a2} << 8) | uint32_t{a3};
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (addr & mask) == (net & mask);
}

bool forbidden_v4(const std::array<uint8_t, 16>& b) {
    return in_v4_net(b, 10, 0, 0, 0, 8) || in_v4_net(b, 127, 0, 0, 0, 8) || in_v4_net(b, 172, 16, 0, 0, 12) ||
           in_v4_net(b, 192, 168, 0, 0, 16) || in_v4_net(b, 169, 254, 0, 0, 16) || in_v4_net(b, 100, 64, 0, 0, 10) ||
           in_v4_net(b, 192, 0, 2, 0, 24) || in_v4_net(b, 198, 51, 100, 0, 24) || in_v4_net(b, 203, 0, 113, 0, 24) ||
           in_v4_net(b, 0, 0, 0, 0, 32) || in_v4_net(b, 255, 255, 255, 255, 32);
}

// The visible-ASCII-or-tab rule for a Content-Type value; anything else counts as missing.
bool header_text_ok(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

std::optional<uint64_t> declared_length(const core::http::Headers& headers) {
    auto value = headers.get("content-length");
    if (!value) return std::nullopt;
    std::string_view text = core::unicode::trim_unicode(*value);
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

}  // namespace media_detail

MediaPolicy default_media_policy() {
    return MediaPolicy{{"image/"}, std::chrono::seconds(15), kDefaultMediaMaxBytes};
}

std::string media_error_message(const MediaError& error) {
    switch (error.kind()) {
        case MediaError::Kind::InvalidUrl:
            return fmt::format("invalid media URL: {}", error.text());
        case MediaError::Kind::Resolve:
            return "media URL host could not be resolved";
        case MediaError::Kind::PrivateAddress:
            return "media URL resolves to a private or local address";
        case MediaError::Kind::Request:
            return fmt::format("media URL request failed: {}", error.text());
        case MediaError::Kind::Redirect:
            return "media URL redirects are not allowed";
        case MediaError::Kind::Http:
            return fmt::format("media URL returned HTTP {}", error.number());
        case MediaError::Kind::UnsupportedContentType:
            return fmt::format("media content type is missing or not allowed: {}", error.text());
        case MediaError::Kind::TooLarge:
            return fmt::format("media exceeds the {} byte limit", error.number());
    }
    return {};
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    std::string s(text);
    IpAddress out;
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
    if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
        out.v6 = true;
        return out;
    }
    return std::nullopt;
}

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddress out;
    out.bytes[0] = a;
    out.bytes[1] = b;
    out.bytes[2] = c;
    out.bytes[3] = d;
    return out;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

bool IpAddress::is_loopback() const {
    if (!v6) return bytes[0] == 127;
    static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kLoop;
}

bool is_forbidden_ip(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) return media_detail::forbidden_v4(b);

    bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
    if (first_ten_zero && b[10] == 0xff && b[11] == 0xff) {
        std::array<uint8_t, 16> v4{b[12], b[13], b[14], b[15]};
        return media_detail::forbidden_v4(v4);
    }
    bool first_fifteen_zero =
        first_ten_zero && std::all_of(b.begin() + 10, b.begin() + 15, [](uint8_t x) { return x == 0; });
    if (first_fifteen_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    static constexpr std::array<uint8_t, 16> kDocOne{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (b == kDocOne) return true;
    if (b[0] == 0xff) return true;                           // multicast ff00::/8
    if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
    return false;
}

std::optional<SocketAddress> first_public_address(const std::vector<SocketAddress>& addresses) {
    for (const auto& a : addresses) {
        if (!is_forbidden_ip(a.ip)) return a;
    }
    return std::nullopt;
}

bool content_type_allowed(const std::vector<std::string>& prefixes, std::string_view media_type) {
    std::string type = media_detail::ascii_lower(media_type);
    for (const auto& prefix : prefixes) {
        if (type.starts_with(media_detail::ascii_lower(prefix))) return true;
    }
    return false;
}

std::optional<std::string> media_type_essence(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return std::string(value->substr(0, value->find(';')));
}

std::optional<std::string> normalize_media_type(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return media_detail::ascii_lower(core::unicode::trim_unicode(*value));
}

core::Result<std::vector<SocketAddress>> resolve_host(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return core::fail(fmt::format("could not resolve `{}`: {}", host, gai_strerror(rc)));
    std::vector<SocketAddress> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        SocketAddress sa;
        sa.port = port;
        if (ai->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            std::memcpy(sa.ip.bytes.data(), &in->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            sa.ip.v6 = true;
            std::memcpy(sa.ip.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(sa);
    }
    freeaddrinfo(list);
    return out;
}

const MediaNetwork& system_media_network() {
    static const MediaNetwork network{&resolve_host, &is_forbidden_ip};
    return network;
}

MediaResult fetch_remote_media(std::string_view url, const MediaPolicy& policy) {
    return fetch_remote_media(url, policy, system_media_network());
}

MediaResult fetch_remote_media(std::string_view url_text, const MediaPolicy& policy, const MediaNetwork& network) {
    using Unexpected = std::unexpected<MediaError>;

    // 1-5: the URL itself.
    auto parsed = core::url::parse(url_text);
    if (!parsed) return Unexpected(MediaError::invalid_url(parsed.error().message()));
    const core::url::Url& url = *parsed;
    if (url.scheme != "http" && url.scheme != "https") {
        return Unexpected(MediaError::invalid_url(std::string(kMediaBadScheme)));
    }
    if ((url.user && !url.user->empty()) || (url.password && !url.password->empty())) {
        return Unexpected(MediaError::invalid_url(std::string(kMediaCredentials)));
    }
    if (core::unicode::is_blank(url.host)) return Unexpected(MediaError::invalid_url(std::string(kMediaHostRequired)));
    uint16_t port = url.effective_port;
    if (port == 0) return Unexpected(MediaError::invalid_url(std::string(kMediaUnsupportedPort)));

    // 6-7: where it leads. Only a public address is ever connected to.
    auto resolve = network.resolve ? network.resolve : &resolve_host;
    auto forbidden = network.is_forbidden ? network.is_forbidden : &is_forbidden_ip;
    auto resolved = resolve(url.host, port);
    if (!resolved) return Unexpected(MediaError::resolve());
    std::optional<SocketAddress> chosen;
    for (const auto& a : *resolved) {
        if (!forbidden(a.ip)) {
            chosen = a;
            break;
        }
    }
    if (!chosen) return Unexpected(MediaError::private_address());

    // 8: a client of its own, pinned to that address, so a second look-up cannot move it.
    core::http::ClientOptions options;
    options.limits.total = policy.timeout;
    options.follow_redirects = false;
    options.no_proxy = true;
    if (!url.ipv6_literal) options.pinned_hosts.push_back({url.host, port, chosen->ip.to_string()});
    core::http::Client client(std::move(options));

    // 9-10: the request and its status.
    core::http::Request request;
    request.method = "GET";
    request.url = std::string(url_text);
    auto opened = client.open(request);
    if (!opened) return Unexpected(MediaError::request(opened.error().message()));
    core::http::Response response = std::move(*opened);
    int status = response.status();
    if (status >= 300 && status <= 399) return Unexpected(MediaError::redirect());
    if (status < 200 || status > 299) return Unexpected(MediaError::http(static_cast<uint16_t>(status)));

    // 11: a declared size above the limit is refused before any byte is read.
    if (auto declared = media_detail::declared_length(response.headers()); declared && *declared > policy.max_bytes) {
        return Unexpected(MediaError::too_large(policy.max_bytes));
    }

    // 12: the content type.
    std::optional<std::string> header = response.headers().get("content-type");
    if (header && !media_detail::header_text_ok(*header)) header.reset();
    std::optional<std::string> media_type;
    if (header) media_type = normalize_media_type(media_type_essence(*header));
    if (!media_type || !content_type_allowed(policy.allowed_content_type_prefixes, *media_type)) {
        return Unexpected(MediaError::unsupported_content_type(header ? *header : std::string("missing")));
    }

    // 13: the body, never more than the limit.
    std::string bytes;
    for (;;) {
        auto chunk = response.next_chunk();
        if (!chunk) return Unexpected(MediaError::request(chunk.error().message()));
        if (!*chunk) break;
        if (bytes.size() + (*chunk)->size() > policy.max_bytes) {
            return Unexpected(MediaError::too_large(policy.max_bytes));
        }
        bytes += **chunk;
    }

    core::log::debug("kestrune_security::media", "remote media fetched",
                     {{"bytes", bytes.size()}, {"content_type", *media_type}});
    return FetchedMedia{std::string(url_text), std::move(*media_type), std::move(bytes)};
}

}  // namespace kestrune::security
