// Kept connections of the HTTP client against real loopback servers: which requests share one,
// and what happens when a kept connection turns out to be closed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "support/fake_http_server.hpp"
#include "support/hang_up_server.hpp"

namespace {

namespace http = kestrune::core::http;
using kestrune::test::FakeHttpServer;
using kestrune::test::FakeHttpServerOptions;
using kestrune::test::HangUpServer;
using kestrune::test::ScriptedResponse;
using std::chrono::milliseconds;

constexpr milliseconds kPatience{30000};

http::ClientOptions keeping(std::vector<http::PinnedHost> pins = {}) {
    http::ClientOptions options;
    options.keep_connections = true;
    options.pinned_hosts = std::move(pins);
    return options;
}

class HttpKeep : public ::testing::Test {
protected:
    // A server that keeps connections open until they sit idle for `idle`. The fixture owns it,
    // so the kept connections are closed before it stops (it waits for idle ones otherwise).
    FakeHttpServer& keep_alive_server(std::chrono::seconds idle) {
        FakeHttpServerOptions options;
        options.keep_alive = idle;
        servers_.push_back(std::make_unique<FakeHttpServer>(0, nullptr, options));
        FakeHttpServer& server = *servers_.back();
        server.set_route("GET", "/a", ScriptedResponse::text(200, "answer a"));
        server.set_route("POST", "/a", ScriptedResponse::json(200, R"({"ok":true})"));
        return server;
    }
    void TearDown() override { http::close_kept_connections(); }

private:
    std::vector<std::unique_ptr<FakeHttpServer>> servers_;
};

TEST_F(HttpKeep, CallsToOneOriginShareOneConnectionAcrossClientsThatKeepThem) {
    FakeHttpServer* server = &keep_alive_server(std::chrono::seconds(120));
    const std::string url = server->url("/a");
    struct Case {
        const char* name;
        bool keep_first;
        bool keep_second;
        bool same_client;
        bool shared;
    };
    const Case cases[] = {
        {"one client, two calls", true, true, true, true},
        {"a client made per call", true, true, false, true},
        {"the first does not keep", false, true, false, false},
        {"the second does not keep", true, false, false, false},
    };
    for (const auto& c : cases) {
        http::close_kept_connections();
        const size_t before = server->request_count();
        http::ClientOptions first_options = keeping();
        first_options.keep_connections = c.keep_first;
        http::ClientOptions second_options = keeping();
        second_options.keep_connections = c.keep_second;
        http::Client first(first_options);
        http::Client second(second_options);
        auto a = first.request({.method = "POST", .url = url, .body = R"({"n":1})"});
        auto b = (c.same_client ? first : second).request({.method = "POST", .url = url, .body = R"({"n":2})"});
        ASSERT_TRUE(a && b) << c.name;
        EXPECT_EQ(b->body, R"({"ok":true})") << c.name;
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), before + 2) << c.name;
        EXPECT_EQ(seen[before].body, R"({"n":1})") << c.name;
        EXPECT_EQ(seen[before + 1].body, R"({"n":2})") << c.name;
        EXPECT_EQ(seen[before].remote_port == seen[before + 1].remote_port, c.shared) << c.name;
    }
}

// A wait ends as soon as its token fires, also on a kept connection, which carries its wake-up
// with it: a cancel that only a timed look noticed would come after the client's one-second wait.
TEST_F(HttpKeep, ACancelEndsTheWaitAtOnceAlsoOnAKeptConnection) {
    FakeHttpServer* server = &keep_alive_server(std::chrono::seconds(120));
    server->set_route("GET", "/late", ScriptedResponse::text(200, "x").with_head_delay(milliseconds(30000)));
    http::Client client(keeping());
    for (int call = 0; call < 3; ++call) {
        auto kept = client.request({.url = server->url("/a")});
        ASSERT_TRUE(kept) << kept.error().full_text();
        const size_t before = server->request_count();
        kestrune::core::CancellationToken token;
        std::chrono::steady_clock::time_point cancelled_at;
        std::thread canceller([&] {
            std::this_thread::sleep_for(milliseconds(100));
            cancelled_at = std::chrono::steady_clock::now();
            token.cancel();
        });
        auto late = client.open({.url = server->url("/late")}, &token);
        const auto returned_at = std::chrono::steady_clock::now();
        canceller.join();
        ASSERT_FALSE(late.has_value()) << "call " << call;
        EXPECT_EQ(late.error().kind(), "cancelled") << "call " << call;
        EXPECT_LT(returned_at - cancelled_at, milliseconds(500)) << "call " << call;
        // The late request went out on the connection the first call left open.
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), before + 1) << "call " << call;
        EXPECT_EQ(seen[before].remote_port, seen[before - 1].remote_port) << "call " << call;
    }
}

TEST_F(HttpKeep, AConnectionTheServerClosedIsNotUsedAgain) {
    // The server closes a connection as soon as it sits idle.
    FakeHttpServer* server = &keep_alive_server(std::chrono::seconds(0));
    http::Client client(keeping());
    auto first = client.request({.url = server->url("/a")});
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(server->wait_for_closed_connections(1, kPatience));
    for (const char* method : {"GET", "POST"}) {
        const size_t before = server->request_count();
        auto again = client.request({.method = method, .url = server->url("/a"), .body = method[0] == 'P' ? "{}" : ""});
        ASSERT_TRUE(again) << method << ": " << again.error().full_text();
        EXPECT_EQ(again->status(), 200);
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), before + 1) << method << ": sent once";
        EXPECT_NE(seen[before].remote_port, seen[0].remote_port) << method;
        ASSERT_TRUE(server->wait_for_closed_connections(before + 1, kPatience));
    }
}

TEST_F(HttpKeep, ADifferentPinnedAddressNeverSharesAConnection) {
    FakeHttpServer* server = &keep_alive_server(std::chrono::seconds(120));
    const std::string host = "kept.kestrune.test";
    const std::string url = "http://" + host + ":" + std::to_string(server->port()) + "/a";
    http::Client here(keeping({{host, server->port(), "127.0.0.1"}}));
    // Nothing listens there: only a connection of its own could answer.
    http::Client elsewhere(keeping({{host, server->port(), "127.0.0.2"}}));

    auto first = here.request({.url = url});
    ASSERT_TRUE(first) << first.error().full_text();
    auto other = elsewhere.request({.url = url});
    ASSERT_FALSE(other) << "answered through the connection pinned to another address";
    EXPECT_EQ(other.error().kind(), http::kKindConnect);
    auto again = here.request({.url = url});
    ASSERT_TRUE(again) << again.error().full_text();

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the kept connection stays with its own address";
    EXPECT_EQ(seen[1].headers.get("Host"), host + ":" + std::to_string(server->port()));
}

TEST_F(HttpKeep, AResponseLeftBeforeItsEndLeavesNoConnectionBehind) {
    FakeHttpServer& server = keep_alive_server(std::chrono::seconds(120));
    // The rest of the body comes only once the server stops.
    server.set_route("GET", "/long",
                     ScriptedResponse::text(200, std::string(64 * 1024, 'x')).split_at({1024}, std::chrono::hours(1)));
    http::Client client(keeping());
    {
        auto opened = client.open({.url = server.url("/long")});
        ASSERT_TRUE(opened) << opened.error().full_text();
        auto piece = opened->next_chunk();
        ASSERT_TRUE(piece && *piece);
    }  // left with most of its body unread
    auto next = client.request({.url = server.url("/a")});
    ASSERT_TRUE(next) << next.error().full_text();
    EXPECT_EQ(next->body, "answer a");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(HttpKeep, AStreamLeftAtItsEndMarkKeepsItsConnectionOnlyWhenTheRestFollowsAtOnce) {
    FakeHttpServer& server = keep_alive_server(std::chrono::seconds(120));
    struct Case {
        const char* name;
        // What the server sends after the reader's end mark, and after what pause. A slow reader
        // may find a rest that comes soon already there: its connection is kept either way. One that
        // comes much later can only be read after the reader has stopped.
        std::string rest;
        milliseconds pause;
        bool cancel_first;
        bool shared;
    };
    const Case cases[] = {
        {"only the body's end follows", "", milliseconds(0), false, true},
        {"a few more events follow soon", "data: {\"late\":true}\n\n", milliseconds(5), false, true},
        {"more than a little follows", std::string(1024 * 1024, 'x'), milliseconds(20), false, false},
        {"the rest comes late", "data: {}\n\n", milliseconds(1500), false, false},
        {"the call was cancelled", "data: {}\n\n", milliseconds(300), true, false},
    };
    for (const auto& c : cases) {
        http::close_kept_connections();
        ScriptedResponse stream;
        stream.content_type = "text/event-stream";
        stream.chunked = true;
        stream.pieces = {{"data: {\"n\":1}\n\n"}, {"data: [DONE]\n\n"}};
        if (!c.rest.empty()) stream.pieces.push_back({c.rest, c.pause});
        server.set_route("POST", "/stream", stream);
        const size_t before = server.request_count();
        http::Client client(keeping());
        kestrune::core::CancellationToken token;
        std::string read;
        auto head = client.stream(
            {.method = "POST", .url = server.url("/stream"), .body = "{}"}, nullptr,
            [&](std::string_view piece) {
                read += piece;
                if (read.find("[DONE]") == std::string::npos) return true;
                if (c.cancel_first) token.cancel();
                return false;
            },
            &token);
        ASSERT_TRUE(head) << c.name << ": " << head.error().full_text();
        auto next = client.request({.url = server.url("/a")});
        ASSERT_TRUE(next) << c.name << ": " << next.error().full_text();
        EXPECT_EQ(next->body, "answer a") << c.name;
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 2) << c.name;
        EXPECT_EQ(seen[before].remote_port == seen[before + 1].remote_port, c.shared) << c.name;
    }
}

TEST_F(HttpKeep, ARequestLostOnAKeptConnectionIsSentAgainOnlyWhenRepeatingItIsHarmless) {
    struct Case {
        const char* method;
        const char* body;
        bool resend_unanswered;  // the caller says a second copy does no harm
        bool sent_again;
    };
    const Case cases[] = {
        {"POST", R"({"model":"m"})", false, false},
        {"POST", "", false, false},
        {"GET", "", false, true},
        {"PUT", R"({"v":1})", false, true},
        {"POST", R"({"model":"m"})", true, true},
        {"POST", "", true, true},
    };
    for (const auto& c : cases) {
        HangUpServer server;
        // Goes before the server, whose connection threads wait for their clients to close.
        struct CloseKept {
            ~CloseKept() { http::close_kept_connections(); }
        } close_kept;
        http::ClientOptions options = keeping();
        options.resend_unanswered = c.resend_unanswered;
        http::Client client(options);
        auto first = client.request({.method = c.method, .url = server.url("/x"), .body = c.body});
        ASSERT_TRUE(first) << c.method << ": " << first.error().full_text();
        auto second = client.request({.method = c.method, .url = server.url("/x"), .body = c.body});
        const std::string sent = std::string(c.method) + " " + c.body;
        if (c.sent_again) {
            ASSERT_TRUE(second) << c.method << ": " << second.error().full_text();
            EXPECT_EQ(second->body, "ok");
            EXPECT_EQ(server.requests(), (std::vector<std::string>{sent, sent, sent})) << c.method;
        } else {
            ASSERT_FALSE(second) << c.method << " " << c.body << ": sent twice";
            EXPECT_EQ(second.error().kind(), http::kKindNetwork);
            EXPECT_EQ(second.error().message(), "connection closed before a response arrived");
            EXPECT_EQ(server.requests(), (std::vector<std::string>{sent, sent})) << c.method << " " << c.body;
        }
    }
}

}  // namespace
