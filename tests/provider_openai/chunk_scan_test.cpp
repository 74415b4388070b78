// The fast path for chat-completions delta chunks against the full strict decoder: on a table of
// chunks, on every event of the recorded streams and on damaged copies of them (every prefix, and
// each byte replaced by characters that break JSON), whatever the fast path reads, the full decoder
// reads the same, and decode_stream_chunk answers exactly what the full decoder answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/record_impl.hpp"
#include "provider/sse.hpp"
#include "provider_openai/wire.hpp"
#include "support/recorded_streams.hpp"
#include "support/temp_dir.hpp"

namespace kp = kestrune::provider;
namespace ko = kestrune::provider_openai;
namespace fs = std::filesystem;

namespace {

// Flattens a decode result to one string, so two decoders can be compared with a single EXPECT_EQ.
// The "ok " and "error " prefixes keep a decoded value from matching a failure, and the full error
// text is included, so two refusals agree only when their messages are identical.
std::string cs_text(const kestrune::core::Result<ko::ChatStreamChunk>& r) {
    return r ? "ok " + kestrune::core::json::to_text(*r) : "error " + r.error().full_text();
}

// Checks the one property and answers whether the fast path took the chunk.
bool cs_check(std::string_view data) {
    // The strict result is the reference for both comparisons below.
    auto strict = ko::decode_stream_chunk_strict(data);
    auto fast = ko::scan_stream_chunk(data);
    // An empty result from the fast path is no failure here: it only means the chunk was declined.
    // The rule runs one way, so the strict decoder may accept more than the scan does.
    if (fast) {
        EXPECT_TRUE(strict) << "fast path read what the full decoder refuses: " << data;
        if (strict) {
            EXPECT_EQ(kestrune::core::json::to_text(*fast), kestrune::core::json::to_text(*strict)) << data;
        }
    }
    // Runs for declined chunks as well, which covers the fallback: the public entry point must
    // return the strict decoder's value or its exact error text.
    EXPECT_EQ(cs_text(ko::decode_stream_chunk(data)), cs_text(strict)) << data;
    return fast.has_value();
}

// The flag is compared for equality, so false demands that the scan decline the chunk. It does not
// say whether the strict decoder accepts it.
struct ScanCase {
    std::string data;
    bool fast;  // the fast path must take it
};

TEST(ChatChunkScan, AgreesWithTheFullDecoderOnATable) {
    const std::vector<ScanCase> cases = {
        {R"({"id":"c","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":" tok"},"finish_reason":null}]})",
         true},
        {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}],"usage":null})",
         true},
        {R"({"choices":[{"delta":{"reasoning":"think \"hard\"\n\t\\ \/ \b\f\r"}}]})", true},
        {R"({"choices":[{"delta":{"content":"\u00e9\u4e2d\ud83d\ude00 数据 é"}}]})", true},
        {R"({"choices":[{"delta":{"content":"a\u0000b"}}]})", true},
        {" \n{ \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } , \"finish_reason\" : \"stop\" } ] } \r\n", true},
        {R"({"choices":[{"delta":{},"finish_reason":"length"}]})", true},
        {R"({"choices":[{"delta":null}],"x":true,"y":false,"z":-12})", true},
        {R"({"choices":[]})", true},
        {R"({"choices":null})", true},
        {R"({})", true},
        {R"({"choices":[{"delta":{"content":null,"tool_calls":null}}]})", true},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", true},
        // Left to the full decoder.
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{"}}]}}]})",
         false},
        {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3}})",
         false},
        {R"({"created":1.5,"choices":[]})", false},
        {R"({"created":1e3,"choices":[]})", false},
        {R"({"created":0123,"choices":[]})", false},
        {R"({"created":12345678901234567890123,"choices":[]})", false},
        {R"({"meta":{"a":1},"choices":[]})", false},
        {R"({"ch\u006fices":[]})", false},
        // Malformed or refused: the full decoder's error stands.
        {R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})", false},
        {R"({"choices":[{"delta":{"content":"x","content":"y"}}]})", false},
        {R"({"choices":[{"delta":{"content":"x"},"delta":null}]})", false},
        {R"({"id":"a","id":"b"})", false},
        {R"({"choices":[{"delta":{"content":"x"}}],})", false},
        {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", false},
        {R"({"choices":[{"delta":{"content":"x"}}])", false},
        {R"({"choices":[{"delta":{"content":"x)", false},
        {R"({"choices":[{"delta":{"content":"\ud83d"}}]})", false},
        {R"({"choices":[{"delta":{"content":"\ude00"}}]})", false},
        {R"({"choices":[{"delta":{"content":"\x"}}]})", false},
        {R"({"choices":[{"delta":{"content":7}}]})", false},
        {R"({"choices":[{"delta":{"content":"x"},"finish_reason":3}]})", false},
        {R"({"choices":{}})", false},
        {R"({"choices":[1]})", false},
        {R"([{"choices":[]}])", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xE0\x80\xAF\"}}]}", false},
        {R"({"choices":[{"delta":{"content":"x"}}],"n":nul})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cs_check(c.data), c.fast) << c.data;
}

std::vector<std::string> cs_recorded_chunks() {
    std::vector<std::string> out;
    // Only recordings whose name matches this prefix are read.
    for (const auto& file : kestrune::test::recorded_stream_files("openai_chat_")) {
        kp::SseDecoder decoder;
        std::vector<kp::SseEvent> events;
        decoder.feed_into(kestrune::test::read_file(file), events);
        // Input left over at the end of a recording can still yield one event, which would
        // otherwise go untested.
        if (auto last = decoder.finish()) events.push_back(std::move(*last));
        for (auto& e : events)
            if (e.data != "[DONE]") out.push_back(e.data);
    }
    return out;
}

TEST(ChatChunkScan, AgreesWithTheFullDecoderOnRecordedAndDamagedStreams) {
    const auto chunks = cs_recorded_chunks();
    // With no recordings the loops below would pass without checking anything.
    ASSERT_GT(chunks.size(), 10u);
    size_t taken = 0;
    for (const auto& data : chunks) taken += cs_check(data) ? 1 : 0;
    // The recorded text deltas are what the fast path is for.
    EXPECT_GT(taken, chunks.size() / 2);
    // Some replacements leave valid JSON, such as a space or "n" inside a text value. The result
    // of cs_check is therefore ignored below and only the agreement between the decoders counts.
    const std::string breakers[] = {"\"", "}", "]", ",", "\\", ":", " ", "0", "\xC3", "\x01", "n"};
    for (const auto& data : chunks) {
        // Cuts run from the empty string to one byte short of the whole chunk, which was already
        // checked above.
        for (size_t cut = 0; cut < data.size(); ++cut) cs_check(std::string_view(data).substr(0, cut));
        for (size_t at = 0; at < data.size(); ++at)
            for (const auto& b : breakers) {
                // Each copy starts from the intact chunk, so at most one byte differs. A chunk of
                // 300 bytes gives 300 prefixes and 3300 damaged copies, which makes the cost grow
                // quickly with longer recordings.
                std::string damaged = data;
                damaged.replace(at, 1, b);
                cs_check(damaged);
            }
    }
}

}  // namespace
