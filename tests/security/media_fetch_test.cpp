// The media fetch guard: the address rules, the URL checks in their order, and real downloads from
// the loopback fake server. Tests may only reach loopback, so the fetches that must succeed go
// through the guard's network seam: a resolver naming test hosts and a rule that lets loopback
// stand in for the public internet. Everything else in the fetch is the production path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "security/media_fetch.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace ks = kestrune::security;
using kestrune::test::FakeHttpServer;
using kestrune::test::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

// Host names of the test network and the addresses they resolve to.
ks::MediaNetwork media_test_network(std::map<std::string, std::vector<std::string>> hosts,
                                    bool loopback_is_public = true) {
    ks::MediaNetwork network;
    network.resolve = [hosts](const std::string& host,
                              uint16_t port) -> kestrune::core::Result<std::vector<ks::SocketAddress>> {
        auto it = hosts.find(host);
        if (it == hosts.end()) return kestrune::core::fail("no such test host");
        std::vector<ks::SocketAddress> out;
        for (const auto& text : it->second) out.push_back({*ks::IpAddress::parse(text), port});
        return out;
    };
    if (loopback_is_public) {
        network.is_forbidden = [](const ks::IpAddress& ip) { return !ip.is_loopback() && ks::is_forbidden_ip(ip); };
    } else {
        network.is_forbidden = &ks::is_forbidden_ip;
    }
    return network;
}

std::string media_url(const FakeHttpServer& server, std::string_view path) {
    return "http://media.test:" + std::to_string(server.port()) + std::string(path);
}

ScriptedResponse media_image_response(std::string body, std::string content_type = "image/png") {
    return ScriptedResponse::text(200, std::move(body), std::move(content_type));
}

std::string media_message_of(const ks::MediaResult& result) {
    return result ? std::string("<fetched>") : ks::media_error_message(result.error());
}

}  // namespace

TEST(MediaGuard, ForbiddenAddressTable) {
    struct Case {
        const char* address;
        bool forbidden;
    };
    const Case cases[] = {
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"127.0.0.1", true},
        {"127.9.9.9", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.1.1", true},
        {"169.254.169.254", true},
        {"169.254.0.1", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"100.63.255.255", false},
        {"192.0.2.5", true},
        {"198.51.100.7", true},
        {"203.0.113.9", true},
        {"192.0.3.1", false},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"0.1.2.3", false},
        {"224.0.0.1", false},
        {"8.8.8.8", false},
        {"::", true},
        {"::1", true},
        {"2001:db8::1", true},
        {"2001:db8::2", false},
        {"ff02::1", true},
        {"ff00::", true},
        {"fc00::1", true},
        {"fdff:ffff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"2606:4700::1111", false},
        {"::2", false},
    };
    for (const auto& c : cases) {
        auto ip = ks::IpAddress::parse(c.address);
        ASSERT_TRUE(ip) << c.address;
        EXPECT_EQ(ks::is_forbidden_ip(*ip), c.forbidden) << c.address;
    }
}

TEST(MediaGuard, FirstPublicAddressSkipsForbiddenOnes) {
    auto sa = [](const char* text) { return ks::SocketAddress{*ks::IpAddress::parse(text), 443}; };
    auto chosen = ks::first_public_address({sa("10.0.0.1"), sa("::1"), sa("93.184.216.34"), sa("1.1.1.1")});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->ip.to_string(), "93.184.216.34");
    EXPECT_EQ(chosen->port, 443);
    EXPECT_FALSE(ks::first_public_address({sa("127.0.0.1"), sa("fe80::1")}));
    EXPECT_FALSE(ks::first_public_address({}));
}

TEST(MediaGuard, MediaTypeHelpers) {
    EXPECT_EQ(ks::media_type_essence(std::string_view("IMAGE/PNG; charset=binary")), "IMAGE/PNG");
    EXPECT_EQ(ks::media_type_essence(std::string_view("image/gif")), "image/gif");
    EXPECT_EQ(ks::media_type_essence(std::nullopt), std::nullopt);
    EXPECT_EQ(ks::normalize_media_type(std::string_view("  Image/WebP \t")), "image/webp");
    EXPECT_EQ(ks::normalize_media_type(std::nullopt), std::nullopt);
    const std::vector<std::string> prefixes{"image/", "Application/PDF"};
    EXPECT_TRUE(ks::content_type_allowed(prefixes, "image/png"));
    EXPECT_TRUE(ks::content_type_allowed(prefixes, "IMAGE/JPEG"));
    EXPECT_TRUE(ks::content_type_allowed(prefixes, "application/pdf"));
    EXPECT_FALSE(ks::content_type_allowed(prefixes, "text/html"));
    EXPECT_FALSE(ks::content_type_allowed(prefixes, "imag"));
    EXPECT_FALSE(ks::content_type_allowed({}, "image/png"));
}

TEST(MediaGuard, ErrorMessages) {
    struct Case {
        ks::MediaError error;
        const char* text;
    };
    const Case cases[] = {
        {ks::MediaError::invalid_url("host is required"), "invalid media URL: host is required"},
        {ks::MediaError::resolve(), "media URL host could not be resolved"},
        {ks::MediaError::private_address(), "media URL resolves to a private or local address"},
        {ks::MediaError::request("boom"), "media URL request failed: boom"},
        {ks::MediaError::redirect(), "media URL redirects are not allowed"},
        {ks::MediaError::http(404), "media URL returned HTTP 404"},
        {ks::MediaError::unsupported_content_type("missing"), "media content type is missing or not allowed: missing"},
        {ks::MediaError::too_large(26214400), "media exceeds the 26214400 byte limit"},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::media_error_message(c.error), c.text);
    auto policy = ks::default_media_policy();
    EXPECT_EQ(policy.allowed_content_type_prefixes, std::vector<std::string>{"image/"});
    EXPECT_EQ(policy.timeout, 15s);
    EXPECT_EQ(policy.max_bytes, 26214400u);
}

// These fail before any connection, so the production network is used as it is.
TEST(MediaGuard, UrlChecksRunInOrder) {
    struct Case {
        const char* url;
        const char* message;
    };
    const Case cases[] = {
        {"file:///etc/passwd", "invalid media URL: scheme must be http or https"},
        {"ftp://files.example.com/a.png", "invalid media URL: scheme must be http or https"},
        {"ftp://user:secret@files.example.com/a.png", "invalid media URL: scheme must be http or https"},
        {"https://user@example.com/a.png", "invalid media URL: credentials in media URLs are not allowed"},
        {"https://:secret@example.com/a.png", "invalid media URL: credentials in media URLs are not allowed"},
        {"https://user:secret@127.0.0.1/a.png", "invalid media URL: credentials in media URLs are not allowed"},
        {"http://127.0.0.1/a.png", "media URL resolves to a private or local address"},
        {"http://10.0.0.1/a.png", "media URL resolves to a private or local address"},
        {"http://169.254.169.254/latest/meta-data", "media URL resolves to a private or local address"},
        {"http://[::1]:8080/a.png", "media URL resolves to a private or local address"},
        {"http://[::ffff:192.168.0.1]/a.png", "media URL resolves to a private or local address"},
        {"http://localhost/a.png", "media URL resolves to a private or local address"},
    };
    for (const auto& c : cases) {
        auto result = ks::fetch_remote_media(c.url, ks::default_media_policy());
        EXPECT_EQ(media_message_of(result), c.message) << c.url;
    }
    auto unparsable = ks::fetch_remote_media("http://exa mple.com/a.png", ks::default_media_policy());
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().kind(), ks::MediaError::Kind::InvalidUrl);
    EXPECT_TRUE(media_message_of(unparsable).starts_with("invalid media URL: ")) << media_message_of(unparsable);
}

TEST(MediaGuard, ResolutionFailuresAndPrivateOnlyHosts) {
    FakeHttpServer server;
    server.set_route("GET", "/a.png", media_image_response("PNG"));
    auto network = media_test_network({{"loop.test", {"127.0.0.1", "::1"}}, {"private.test", {"10.1.2.3"}}},
                                      /*loopback_is_public=*/false);
    auto policy = ks::default_media_policy();
    std::string port = std::to_string(server.port());

    EXPECT_EQ(media_message_of(ks::fetch_remote_media("http://nowhere.test:" + port + "/a.png", policy, network)),
              "media URL host could not be resolved");
    EXPECT_EQ(media_message_of(ks::fetch_remote_media("http://loop.test:" + port + "/a.png", policy, network)),
              "media URL resolves to a private or local address");
    EXPECT_EQ(media_message_of(ks::fetch_remote_media("http://private.test:" + port + "/a.png", policy, network)),
              "media URL resolves to a private or local address");
    EXPECT_EQ(server.request_count(), 0u) << "a refused host must never be contacted";
}

TEST(MediaGuard, FetchesFromThePublicAddressWithTheHostPinned) {
    FakeHttpServer server;
    const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
    server.set_route("GET", "/cat.png", media_image_response(png, "IMAGE/PNG; charset=binary"));
    // The name resolves to a private address first; only the public one may be used.
    auto network = media_test_network({{"media.test", {"10.0.0.7", "192.168.1.1", "127.0.0.1"}}});
    std::string url = media_url(server, "/cat.png");

    auto fetched = ks::fetch_remote_media(url, ks::default_media_policy(), network);
    ASSERT_TRUE(fetched) << media_message_of(fetched);
    EXPECT_EQ(fetched->url, url);
    EXPECT_EQ(fetched->content_type, "image/png");
    EXPECT_EQ(fetched->bytes, png);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/cat.png");
    // The connection went to the pinned address while the request kept its host name.
    EXPECT_EQ(requests[0].headers.get("host"), "media.test:" + std::to_string(server.port()));
}

TEST(MediaGuard, StatusAndContentTypeRefusals) {
    FakeHttpServer server;
    server.set_route("GET", "/moved",
                     ScriptedResponse::text(302, "", "text/plain").with_header("Location", "/target.png"));
    server.set_route("GET", "/perm",
                     ScriptedResponse::text(301, "", "text/plain").with_header("Location", "/target.png"));
    server.set_route("GET", "/target.png", media_image_response("TARGET"));
    server.set_route("GET", "/gone", ScriptedResponse::text(404, "not here"));
    server.set_route("GET", "/broken", ScriptedResponse::text(500, "oops"));
    server.set_route("GET", "/page", ScriptedResponse::text(200, "<html></html>", "text/html"));
    server.set_route("GET", "/odd", ScriptedResponse::text(200, "x", "image/png\x01"));
    server.set_route("GET", "/svg", ScriptedResponse::text(200, "<svg/>", "image/svg+xml"));
    auto network = media_test_network({{"media.test", {"127.0.0.1"}}});
    auto policy = ks::default_media_policy();

    struct Case {
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"/moved", "media URL redirects are not allowed"},
        {"/perm", "media URL redirects are not allowed"},
        {"/gone", "media URL returned HTTP 404"},
        {"/broken", "media URL returned HTTP 500"},
        {"/page", "media content type is missing or not allowed: text/html"},
        {"/odd", "media content type is missing or not allowed: missing"},
        {"/svg", "<fetched>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media_message_of(ks::fetch_remote_media(media_url(server, c.path), policy, network)), c.message) << c.path;
    }
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/target.png") << "a redirect was followed";
}

TEST(MediaGuard, SizeLimitWithAndWithoutDeclaredLength) {
    FakeHttpServer server;
    const size_t limit = ks::kDefaultMediaMaxBytes;
    std::string exact(limit, 'a');
    std::string over(limit + 1, 'b');
    server.set_route("GET", "/exact", media_image_response(exact));
    server.set_route("GET", "/exact-chunked", media_image_response(exact).with_chunked());
    server.set_route("GET", "/over", media_image_response(over));
    server.set_route("GET", "/over-chunked", media_image_response(over).with_chunked());
    auto network = media_test_network({{"media.test", {"127.0.0.1"}}});
    auto policy = ks::default_media_policy();

    for (const char* path : {"/exact", "/exact-chunked"}) {
        auto fetched = ks::fetch_remote_media(media_url(server, path), policy, network);
        ASSERT_TRUE(fetched) << path << ": " << media_message_of(fetched);
        EXPECT_EQ(fetched->bytes.size(), limit) << path;
    }
    for (const char* path : {"/over", "/over-chunked"}) {
        EXPECT_EQ(media_message_of(ks::fetch_remote_media(media_url(server, path), policy, network)),
                  "media exceeds the 26214400 byte limit")
            << path;
    }

    // A smaller policy limit is reported with its own number.
    ks::MediaPolicy small = policy;
    small.max_bytes = 10;
    server.set_route("GET", "/eleven", media_image_response("01234567890").with_chunked());
    EXPECT_EQ(media_message_of(ks::fetch_remote_media(media_url(server, "/eleven"), small, network)),
              "media exceeds the 10 byte limit");
}

TEST(MediaGuard, TransportFailuresAreRequestErrors) {
    FakeHttpServer server;
    server.set_route("GET", "/slow-head", media_image_response("late").with_head_delay(5s));
    server.set_route("GET", "/slow-body", media_image_response("0123456789").split_at({2, 4, 6, 8}, 400ms).with_chunked());
    server.set_route("GET", "/dropped", media_image_response(std::string(4096, 'z')).with_drop_after(100));
    auto network = media_test_network({{"media.test", {"127.0.0.1"}}});
    ks::MediaPolicy policy = ks::default_media_policy();
    policy.timeout = 500ms;

    for (const char* path : {"/slow-head", "/slow-body", "/dropped"}) {
        auto result = ks::fetch_remote_media(media_url(server, path), policy, network);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind(), ks::MediaError::Kind::Request) << path << ": " << media_message_of(result);
        EXPECT_TRUE(media_message_of(result).starts_with("media URL request failed: ")) << media_message_of(result);
    }
    // Nothing listens on the port of a stopped server.
    uint16_t port = server.port();
    server.stop();
    auto refused = ks::fetch_remote_media("http://media.test:" + std::to_string(port) + "/a.png", policy, network);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ks::MediaError::Kind::Request);
}

TEST(MediaGuard, ProxySettingsAreIgnored) {
    FakeHttpServer server;
    server.set_route("GET", "/p.png", media_image_response("P"));
    auto network = media_test_network({{"media.test", {"127.0.0.1"}}});
    // A proxy that does not exist: using it would fail the fetch.
    kestrune::test::ScopedEnv env;
    env.set("http_proxy", "http://127.0.0.1:9");
    auto fetched = ks::fetch_remote_media(media_url(server, "/p.png"), ks::default_media_policy(), network);
    env.restore();
    ASSERT_TRUE(fetched) << media_message_of(fetched);
    EXPECT_EQ(fetched->bytes, "P");
}
