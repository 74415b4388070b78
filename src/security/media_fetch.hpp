// The guarded download of remote media (images given by URL): the fetch must not reach the
// user's own machine or network, follow a redirection, or pull in unbounded amounts or kinds of
// data. Every refusal is one MediaError with a fixed text that callers show and match on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::security {

struct MediaPolicy {
    // A media type is allowed when it begins with one of these (compared ASCII lower-cased).
    std::vector<std::string> allowed_content_type_prefixes;
    // Total time limit of the request, the body included.
    std::chrono::milliseconds timeout{0};
    uint64_t max_bytes = 0;
};

inline constexpr uint64_t kDefaultMediaMaxBytes = 26214400;  // 25 MiB

// "image/" only, 15 s, 25 MiB.
MediaPolicy default_media_policy();

struct FetchedMedia {
    std::string url;           // the URL text as given
    std::string content_type;  // the response's media type, reduced (essence, trimmed, lower-case)
    std::string bytes;
};

class MediaError {
public:
    enum class Kind { InvalidUrl, Resolve, PrivateAddress, Request, Redirect, Http, UnsupportedContentType, TooLarge };

    static MediaError invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text), 0}; }
    static MediaError resolve() { return {Kind::Resolve, {}, 0}; }
    static MediaError private_address() { return {Kind::PrivateAddress, {}, 0}; }
    static MediaError request(std::string text) { return {Kind::Request, std::move(text), 0}; }
    static MediaError redirect() { return {Kind::Redirect, {}, 0}; }
    static MediaError http(uint16_t status) { return {Kind::Http, {}, status}; }
    // `header` is the Content-Type as received, or "missing".
    static MediaError unsupported_content_type(std::string header) {
        return {Kind::UnsupportedContentType, std::move(header), 0};
    }
    static MediaError too_large(uint64_t limit) { return {Kind::TooLarge, {}, limit}; }

    Kind kind() const { return kind_; }
    // The payload text (InvalidUrl, Request, UnsupportedContentType).
    const std::string& text() const { return text_; }
    // The status of Http, the byte limit of TooLarge.
    uint64_t number() const { return number_; }

    bool operator==(const MediaError&) const = default;

private:
    MediaError(Kind kind, std::string text, uint64_t number) : kind_(kind), text_(std::move(text)), number_(number) {}

    Kind kind_;
    std::string text_;
    uint64_t number_;
};

// The fixed texts: "invalid media URL: {}", "media URL host could not be resolved",
// "media URL resolves to a private or local address", "media URL request failed: {}",
// "media URL redirects are not allowed", "media URL returned HTTP {}",
// "media content type is missing or not allowed: {}", "media exceeds the {} byte limit".
std::string media_error_message(const MediaError& error);

// The guard's own InvalidUrl texts.
inline constexpr std::string_view kMediaBadScheme = "scheme must be http or https";
inline constexpr std::string_view kMediaCredentials = "credentials in media URLs are not allowed";
inline constexpr std::string_view kMediaHostRequired = "host is required";
inline constexpr std::string_view kMediaUnsupportedPort = "unsupported port";

// An IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    // IPv4 in the first four bytes; IPv6 in all sixteen.
    std::array<uint8_t, 16> bytes{};

    static std::optional<IpAddress> parse(std::string_view text);
    static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    std::string to_string() const;
    bool is_loopback() const;
    bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
    IpAddress ip;
    uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// Loopback, private, link-local, shared (100.64/10), documentation, unspecified and broadcast
// IPv4; unspecified, loopback, 2001:db8::1, multicast, unique-local and link-local IPv6; an
// IPv4-mapped IPv6 address as its IPv4 address.
bool is_forbidden_ip(const IpAddress& address);

// The first address of the list that is not forbidden.
std::optional<SocketAddress> first_public_address(const std::vector<SocketAddress>& addresses);

// True when `media_type` begins with one of the prefixes (both ASCII lower-cased).
bool content_type_allowed(const std::vector<std::string>& prefixes, std::string_view media_type);

// The text before the first ";" (all of it when there is none).
std::optional<std::string> media_type_essence(std::optional<std::string_view> value);
// Trimmed of white space and ASCII lower-cased.
std::optional<std::string> normalize_media_type(std::optional<std::string_view> value);

// What the fetch asks of the network, so tests can aim it at a loopback server: the resolver
// and the address rule. Production uses the system resolver and is_forbidden_ip.
struct MediaNetwork {
    // Resolves (host, port); an error (any text) is reported as Resolve.
    std::function<core::Result<std::vector<SocketAddress>>(const std::string& host, uint16_t port)> resolve;
    std::function<bool(const IpAddress&)> is_forbidden;
};

// The system resolver (getaddrinfo) with is_forbidden_ip.
const MediaNetwork& system_media_network();

// The system resolver on its own.
core::Result<std::vector<SocketAddress>> resolve_host(const std::string& host, uint16_t port);

using MediaResult = std::expected<FetchedMedia, MediaError>;

// Downloads `url` under `policy`: checks the URL (scheme, credentials, host, port), resolves it,
// refuses forbidden addresses, pins the host to the chosen address, follows no redirect, uses no
// proxy, and enforces the status, declared size, content type and size limits, in that order.
// Blocks the calling thread for at most the policy's timeout (plus name resolution).
MediaResult fetch_remote_media(std::string_view url, const MediaPolicy& policy);
MediaResult fetch_remote_media(std::string_view url, const MediaPolicy& policy, const MediaNetwork& network);

}  // namespace kestrune::security
