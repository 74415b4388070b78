#include <gtest/gtest.h>

#include "core/url.hpp"

namespace {

namespace url = kestrune::core::url;

struct UrlCase {
    std::string input;
    std::string scheme;
    std::string host;
    std::optional<uint16_t> port;
    uint16_t effective_port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool ipv6 = false;
};

TEST(UrlParse, PartsOfWellFormedUrls) {
    std::vector<UrlCase> cases = {
        {"https://api.example.com/v1/messages", "https", "api.example.com", {}, 443, "/v1/messages", {}, {}, {}, {}},
        {"HTTP://Example.COM:8080/a/b?x=1&y=2#top",
         "http",
         "Example.COM",
         8080,
         8080,
         "/a/b",
         "x=1&y=2",
         "top",
         {},
         {}},
        {"http://127.0.0.1:11434", "http", "127.0.0.1", 11434, 11434, "/", {}, {}, {}, {}},
        {"http://user:p%40ss@host/", "http", "host", {}, 80, "/", {}, {}, "user", "p%40ss"},
        {"https://token@host/x", "https", "host", {}, 443, "/x", {}, {}, "token", {}},
        {"http://[::1]:8443/v1", "http", "::1", 8443, 8443, "/v1", {}, {}, {}, {}, true},
        {"https://[2001:db8::5]/", "https", "2001:db8::5", {}, 443, "/", {}, {}, {}, {}, true},
        {"http://host/path?", "http", "host", {}, 80, "/path", "", {}, {}, {}},
        {"ftp://files.example.com/pub", "ftp", "files.example.com", {}, 21, "/pub", {}, {}, {}, {}},
        {"file:///etc/hosts", "file", "", {}, 0, "/etc/hosts", {}, {}, {}, {}},
        {"custom+scheme://h:1/p", "custom+scheme", "h", 1, 1, "/p", {}, {}, {}, {}},
        {"http://h:80/", "http", "h", 80, 80, "/", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().full_text();
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->effective_port, c.effective_port);
        EXPECT_EQ(parsed->path, c.path);
        EXPECT_EQ(parsed->query, c.query);
        EXPECT_EQ(parsed->fragment, c.fragment);
        EXPECT_EQ(parsed->user, c.user);
        EXPECT_EQ(parsed->password, c.password);
        EXPECT_EQ(parsed->has_user_info(), c.user.has_value() || c.password.has_value());
        EXPECT_EQ(parsed->ipv6_literal, c.ipv6);
    }
}

TEST(UrlParse, AuthorityAndNormalizedForm) {
    auto a = url::parse("http://[::1]:9000/x");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->authority(), "[::1]:9000");
    auto b = url::parse("https://Host.Example/p?q");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->authority(), "Host.Example");
    EXPECT_EQ(b->normalized, "https://Host.Example/p?q");
    auto c = url::parse("http://[fe80::1%25eth0]/");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->host, "fe80::1");
    EXPECT_EQ(c->zone_id, std::optional<std::string>("eth0"));
}

TEST(UrlParse, MalformedInputIsAnErrorValue) {
    struct Case {
        std::string input;
        std::string message;
    };
    std::vector<Case> cases = {
        {"", "invalid URL ``: Bad scheme"},
        {"example.com/path", "invalid URL `example.com/path`: Bad scheme"},
        {"http://", "invalid URL `http://`: No host part in the URL"},
        {"http://h:99999/", "invalid URL `http://h:99999/`: Port number was not a decimal number between 0 and 65535"},
        {"http://h:port/", "invalid URL `http://h:port/`: Port number was not a decimal number between 0 and 65535"},
        {"https://a b/", "invalid URL `https://a b/`: Bad hostname"},
        {std::string("http://h/\0evil", 14), "invalid URL `http://h/\0evil`: contains a NUL byte"},
    };
    cases.back().message = "invalid URL `" + cases.back().input + "`: contains a NUL byte";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = url::parse(c.input);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message(), c.message);
        EXPECT_EQ(parsed.error().kind(), "invalid");
    }
}

TEST(UrlShown, ErrorsAndLogsSeeSchemeHostPortAndPathOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
        {"https://user:s3cret@api.example.com:8443/v1?key=sk-live&x=1#frag", "https://api.example.com:8443/v1"},
        {"http://only-user@h/p", "http://h/p"},
        {"https://h?token=abc", "https://h"},
        {"https://h#access_token=abc", "https://h"},
        {"http://[::1]:9/x?y", "http://[::1]:9/x"},
        {"http://h/path@not-user-info?q", "http://h/path@not-user-info"},
        {"http://a:b@h\\back?q", "http://h\\back"},
        // Text that does not parse is shown by the same rule: that is when an error quotes it.
        {"https://a b/c?key=1", "https://a b/c"},
        {"user:pw@host/p?q=1", "host/p"},
        {"ftp://h/a.png", "ftp://h/a.png"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url::shown(in), out) << in;
}

TEST(UrlShown, AnInvalidUrlErrorQuotesNeitherUserInfoNorQuery) {
    auto parsed = url::parse("http://user:hunter2@h:99999/p?api_key=sk-secret");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(),
              "invalid URL `http://h:99999/p`: Port number was not a decimal number between 0 and 65535");
}

}  // namespace
