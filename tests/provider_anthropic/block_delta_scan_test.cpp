// The fast path for text and thinking deltas against the full reading: the decoder with and
// without it sends the same events for every recorded stream and for damaged copies of each
// delta event (every prefix, and each byte replaced by characters that break JSON).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "provider/sse.hpp"
#include "provider_anthropic/stream_decoder.hpp"
#include "support/recorded_streams.hpp"
#include "support/temp_dir.hpp"

namespace kp = kestrune::provider;
namespace ka = kestrune::provider_anthropic;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> bd_events(ka::AnthropicStreamDecoder decoder, std::string_view body) {
    std::vector<std::string> out;
    ka::AnthropicStreamDecoder::Sink sink = [&](kp::StreamEvent ev) {
        out.push_back(kp::describe_event(ev));
        return true;
    };
    decoder.feed(body, sink);
    decoder.finish(sink);
    return out;
}

void bd_check(std::string_view body) {
    EXPECT_EQ(bd_events(ka::AnthropicStreamDecoder(true), body), bd_events(ka::AnthropicStreamDecoder(false), body))
        << body;
}

std::vector<std::string> bd_recorded_bodies() {
    std::vector<std::string> out;
    for (const auto& file : kestrune::test::recorded_stream_files("anthropic_"))
        out.push_back(kestrune::test::read_file(file));
    return out;
}

TEST(AnthropicBlockDeltaScan, RecordedStreamsGiveTheSameEventsEitherWay) {
    const auto bodies = bd_recorded_bodies();
    ASSERT_GE(bodies.size(), 4u);
    size_t taken = 0;
    for (const auto& body : bodies) {
        bd_check(body);
        kp::SseDecoder decoder;
        for (const auto& e : decoder.feed(body))
            if (ka::scan_block_delta(e.event, e.data)) ++taken;
    }
    EXPECT_GT(taken, 5u);
}

TEST(AnthropicBlockDeltaScan, TableOfDeltas) {
    struct Case {
        std::optional<std::string> event;
        std::string data;
        bool fast;
    };
    const std::vector<Case> cases = {
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \"x\"\n"}})", true},
        {std::nullopt,
         R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hm \u4e2d"}})", true},
        {"content_block_delta", R"({"index":0,"delta":{"text":"no type"}})", true},
        {std::nullopt, R"({"index":0,"delta":{"text":"no type at all"}})", false},
        {"ping", R"({"type":"content_block_delta","delta":{"text":"named otherwise"}})", false},
        {"content_block_delta", R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}})",
         false},
        {"content_block_delta",
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", false},
        {"content_block_delta", R"({"delta":{"text":"a","thinking":"b"}})", false},
        {"content_block_delta", R"({"delta":{"text":"a","text":"b"}})", false},
        {"content_block_delta", R"({"delta":{"text":"a"},"delta":{"text":"b"}})", false},
        {"content_block_delta", R"({"delta":{"text":7}})", false},
        {"content_block_delta", R"({"delta":{"text":"a"}} x)", false},
        {"content_block_delta", R"({"delta":{"text":"\ud800"}})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ka::scan_block_delta(c.event, c.data).has_value(), c.fast) << c.data;
        std::string body = (c.event ? "event: " + *c.event + "\n" : std::string()) + "data: " + c.data + "\n\n";
        bd_check(body);
    }
}

TEST(AnthropicBlockDeltaScan, DamagedDeltasGiveTheSameEventsEitherWay) {
    const std::string data =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a \u00e9 数 \"q\""}})";
    const std::string breakers[] = {"\"", "}", ",", "\\", ":", " ", "\xC3", "\x01", "{"};
    auto body_of = [](std::string_view d) {
        return "event: content_block_delta\ndata: " + std::string(d) + "\n\nevent: message_stop\ndata: {}\n\n";
    };
    for (size_t cut = 0; cut < data.size(); ++cut) bd_check(body_of(std::string_view(data).substr(0, cut)));
    for (size_t at = 0; at < data.size(); ++at)
        for (const auto& b : breakers) {
            std::string damaged = data;
            damaged.replace(at, 1, b);
            bd_check(body_of(damaged));
        }
}

}  // namespace
