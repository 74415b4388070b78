// Shared pieces of the Anthropic client tests: recorded streams, readable event descriptions,
// requests, and an image fetcher that runs the real media guard against the loopback fake server
// (the guard's network seam lets loopback stand in for the public internet; private test hosts
// stay refused).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "provider/retry.hpp"
#include "provider/stream_event.hpp"
#include "provider_anthropic/anthropic_client.hpp"
#include "provider_anthropic/stream_decoder.hpp"
#include "security/media_fetch.hpp"
#include "support/answer_events.hpp"
#include "support/fake_http_server.hpp"
#include "support/recorded_streams.hpp"

namespace anthropic_test {

namespace kp = kestrune::provider;
namespace ka = kestrune::provider_anthropic;
namespace ks = kestrune::security;
using Json = nlohmann::json;
using kestrune::test::FakeHttpServer;
using kestrune::test::ScriptedResponse;

using kestrune::test::recorded_streams_dir;

inline std::string read_stream(const std::string& name) {
    return kestrune::test::read_recorded_stream(name);
}

inline std::string error_kind_name(kp::ProviderErrorKind kind) {
    return std::string(kp::as_str(kind));
}

inline std::string opt_count(const std::optional<uint32_t>& v) {
    return v ? std::to_string(*v) : "none";
}

// Every field that matters, without the ids and times that change from run to run.
inline std::string describe(const kp::StreamEvent& ev) {
    if (std::holds_alternative<kp::event::Start>(ev)) return "Start";
    if (const auto* u = std::get_if<kp::event::Usage>(&ev)) {
        return fmt::format("Usage(in={}, out={}, read={}, write={})", u->input_tokens, u->output_tokens,
                           opt_count(u->cache_read_tokens), opt_count(u->cache_write_tokens));
    }
    if (const auto* e = std::get_if<kp::event::Error>(&ev)) {
        return fmt::format("Error({}, {}, status={}{})", error_kind_name(e->error.kind), e->error.message,
                           e->error.status_code ? std::to_string(*e->error.status_code) : "none",
                           e->error.error_type ? ", type=" + *e->error.error_type : "");
    }
    return kp::describe_event(ev);
}

// Takes every event until the channel ends (failing the test when it does not end in time).
inline std::vector<std::string> drain(kp::StreamReceiver& rx,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<std::string> out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto ev = rx.recv_for(std::chrono::milliseconds(200));
        if (ev) {
            out.push_back(describe(*ev));
            continue;
        }
        if (rx.is_finished()) return out;
    }
    ADD_FAILURE() << "stream did not end in time";
    return out;
}

// Events of a body fed straight to the decoder in the given pieces.
inline std::vector<std::string> decode_pieces(const std::vector<std::string_view>& pieces) {
    ka::AnthropicStreamDecoder decoder;
    std::vector<std::string> out;
    auto sink = [&](kp::StreamEvent ev) {
        out.push_back(describe(ev));
        return true;
    };
    for (auto p : pieces) decoder.feed(p, sink);
    decoder.finish(sink);
    return out;
}

inline kp::ChatRequest text_request(std::string text = "Hello", Json model_config = Json::object()) {
    kp::ChatRequest request;
    request.model = "claude-test";
    request.messages.push_back(kp::ModelMessage{kp::MessageRole::User, {kp::part::Text{std::move(text)}}});
    request.model_config = std::move(model_config);
    return request;
}

// The real guard; "img.test" resolves to loopback (standing in for a public host),
// "private.test" to a private address.
inline ka::MediaFetcher loopback_media_fetcher() {
    ks::MediaNetwork network;
    network.resolve = [](const std::string& host,
                         uint16_t port) -> kestrune::core::Result<std::vector<ks::SocketAddress>> {
        if (host == "img.test") return std::vector<ks::SocketAddress>{{*ks::IpAddress::parse("127.0.0.1"), port}};
        if (host == "private.test") return std::vector<ks::SocketAddress>{{*ks::IpAddress::parse("10.9.8.7"), port}};
        return kestrune::core::fail("unknown test host");
    };
    network.is_forbidden = [](const ks::IpAddress& ip) { return !ip.is_loopback() && ks::is_forbidden_ip(ip); };
    return [network](std::string_view url) { return ks::fetch_remote_media(url, ks::default_media_policy(), network); };
}

inline std::shared_ptr<ka::AnthropicClient> make_client(const FakeHttpServer& server, uint32_t timeout_ms = 10000,
                                                        uint32_t max_retries = 0,
                                                        std::optional<std::string> default_headers = std::nullopt) {
    return ka::AnthropicClient::create(server.base_url(), timeout_ms, max_retries, default_headers,
                                       loopback_media_fetcher());
}

// A call made as the client's callers make it: repeated under its max retries (the client itself
// asks once), the pauses waited on `token`.
template <class T, class Call>
kp::CallResult<T> retried(const ka::AnthropicClient& client, Call call,
                          const kestrune::core::CancellationToken& token = {}) {
    return kp::call_with_retries<T>(client.max_retries(), token, call);
}

inline ScriptedResponse sse_body(std::string body) {
    return ScriptedResponse::text(200, std::move(body), "text/event-stream").with_chunked();
}

}  // namespace anthropic_test
