#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "provider/sse.hpp"
#include "sse_bytes.hpp"

namespace kp = kestrune::provider;

namespace kestrune::provider {
// Readable failures: gtest prints events through this.
void PrintTo(const SseEvent& e, std::ostream* os) {
    *os << "{event=" << (e.event ? "\"" + *e.event + "\"" : std::string("none")) << " data=\"" << e.data << "\"}";
}
}  // namespace kestrune::provider

namespace {

kp::SseEvent sse_ev(std::string data) {
    return kp::SseEvent{std::nullopt, std::move(data)};
}
kp::SseEvent sse_named(std::string name, std::string data) {
    return kp::SseEvent{std::move(name), std::move(data)};
}

// Feeds the pieces in order, then finish(); returns every event in order.
std::vector<kp::SseEvent> sse_run(const std::vector<std::string>& pieces) {
    kp::SseDecoder decoder;
    std::vector<kp::SseEvent> out;
    for (const auto& p : pieces) decoder.feed_into(p, out);
    if (auto last = decoder.finish()) out.push_back(std::move(*last));
    return out;
}

// Bytes → text → events, as a stream decoding task does it.
using kestrune::test::decode_sse_bytes;

std::string sse_describe(const std::vector<kp::SseEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        s += "[" + (e.event ? "event=" + *e.event + " " : std::string()) + "data=" + e.data + "]";
    }
    return s;
}

}  // namespace

TEST(SseDecoder, PiecesAndLineEndsGiveTheDocumentedEvents) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool finish_matters;  // the last event only comes from finish()
        std::vector<kp::SseEvent> expected;
    };
    const std::vector<Case> cases = {
        {"event completed by a later blank line", {"data: a", "\n\n"}, false, {sse_ev("a")}},
        {"CRLF split across pieces is one line end", {"data: a\r", "\ndata: b\r\n\r\n"}, false, {sse_ev("a\nb")}},
        {"lone CRs end lines; trailing CR is pending", {"data: a\r", "data: b\r\r"}, true, {sse_ev("a\nb")}},
        {"value without and with one blank", {"data:x\n\ndata: x\n\n"}, false, {sse_ev("x"), sse_ev("x")}},
        {"only one blank is removed", {"data:  x\n\n"}, false, {sse_ev(" x")}},
        {"comment-only block gives nothing", {": keep-alive\n:another\n\n"}, false, {}},
        {"event only gives empty data", {"event: ping\n\n"}, false, {sse_named("ping", "")}},
        {"bare data field", {"data\n\n"}, false, {sse_ev("")}},
        {"second event name wins, data lines joined",
         {"event: a\nevent: b\ndata: 1\ndata: 2\ndata: 3\n\n"},
         false,
         {sse_named("b", "1\n2\n3")}},
        {"id and retry are ignored", {"id: 7\nretry: 100\n\nid: 8\ndata: z\n\n"}, false, {sse_ev("z")}},
        {"unterminated last event comes from finish", {"data: a\n\ndata: tail"}, true, {sse_ev("a"), sse_ev("tail")}},
        {"body ending right after CR", {"data: a\r"}, true, {sse_ev("a")}},
        {"field names compare exactly", {"Data: no\nDATA: no\ndata : no\n\n"}, false, {}},
        {"colon inside value is kept", {"data: {\"a\":\"b:c\"}\n\n"}, false, {sse_ev("{\"a\":\"b:c\"}")}},
        {"CRLF CRLF ends an event", {"event: x\r\ndata: y\r\n\r\n"}, false, {sse_named("x", "y")}},
        {"empty pieces change nothing", {"", "data: a", "", "\n", "", "\n", ""}, false, {sse_ev("a")}},
        {"an empty piece between CR and LF", {"data: a\r", "", "\ndata: b\r\n\r\n"}, false, {sse_ev("a\nb")}},
        {"empty event name is kept as empty", {"event:\ndata: d\n\n"}, false, {sse_named("", "d")}},
        {"three blank lines between events", {"data: a\n\n\n\ndata: b\n\n"}, false, {sse_ev("a"), sse_ev("b")}},
    };
    for (const auto& c : cases) {
        auto got = sse_run(c.pieces);
        EXPECT_EQ(got, c.expected) << c.name << ": got " << sse_describe(got);
        if (c.finish_matters) {
            // Without finish() the last event must still be held back.
            kp::SseDecoder decoder;
            std::vector<kp::SseEvent> fed;
            for (const auto& p : c.pieces) decoder.feed_into(p, fed);
            EXPECT_EQ(fed.size() + 1, c.expected.size()) << c.name;
        }
    }
}

TEST(SseDecoder, FirstPieceAloneYieldsNothingUntilTheBlankLine) {
    kp::SseDecoder decoder;
    EXPECT_TRUE(decoder.feed("data: a").empty());
    EXPECT_TRUE(decoder.feed("\n").empty());
    auto got = decoder.feed("\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "a");
    EXPECT_FALSE(decoder.finish().has_value());
}

TEST(SseDecoder, ParseSseEventTable) {
    struct Case {
        const char* block;
        std::optional<kp::SseEvent> expected;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {":only a comment", std::nullopt},
        {"id: 1\nretry: 5", std::nullopt},
        {"data: last line without LF", sse_ev("last line without LF")},
        {"data: a\r\ndata: b\r\n", sse_ev("a\nb")},
        {"event: e", sse_named("e", "")},
        {"foo: bar\ndata: x", sse_ev("x")},
        {"data", sse_ev("")},
        {"data:", sse_ev("")},
        {"data:\ndata:", sse_ev("\n")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kp::parse_sse_event(c.block), c.expected) << c.block;
    }
}

// A stream in the shape providers send, with every line-end style, comments, multi-line data,
// event names, ignored fields and characters of two, three and four UTF-8 bytes.
static const std::string kSseSample =
    ": connected\r\n"
    "\r\n"
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\"}\r\n"
    "\r\n"
    "id: 1\n"
    "data: {\"delta\":\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\"}\n"
    "\n"
    "data: line one\r"
    "data: line two\r"
    "\r"
    "event: ping\n"
    ": comment inside\n"
    "retry: 3000\n"
    "\n"
    "data:  two blanks\n"
    "data:\n"
    "\n"
    "data: [DONE]";

static const std::vector<kp::SseEvent> kSseSampleEvents = {
    sse_named("message_start", "{\"type\":\"message_start\"}"),
    sse_ev("{\"delta\":\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\"}"),
    sse_ev("line one\nline two"),
    sse_named("ping", ""),
    sse_ev(" two blanks\n"),
    sse_ev("[DONE]"),
};

TEST(SseDecoder, SameEventsUnderEverySplitIntoTwoAndThreeChunks) {
    const std::string_view body = kSseSample;
    ASSERT_EQ(decode_sse_bytes({body}), kSseSampleEvents);
    for (size_t i = 0; i <= body.size(); ++i) {
        auto got = decode_sse_bytes({body.substr(0, i), body.substr(i)});
        ASSERT_EQ(got, kSseSampleEvents) << "split at " << i << ": " << sse_describe(got);
    }
    for (size_t i = 0; i <= body.size(); ++i) {
        for (size_t j = i; j <= body.size(); ++j) {
            auto got = decode_sse_bytes({body.substr(0, i), body.substr(i, j - i), body.substr(j)});
            ASSERT_EQ(got, kSseSampleEvents) << "splits at " << i << "," << j;
        }
    }
}

TEST(SseDecoder, SameEventsFedOneByteAtATime) {
    std::vector<std::string_view> bytes;
    std::string_view body = kSseSample;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(decode_sse_bytes(bytes), kSseSampleEvents);
}

TEST(SseDecoder, GarbageNeverCrashesAndKeepsChunkingInvariance) {
    // A deterministic stream of awkward bytes: line ends, colons, invalid UTF-8, NUL.
    const char alphabet[] = {'\r', '\n', ':', ' ', 'd', 'a', 't', 'e', 'v', 'n', '\xFF', '\xC3', '\xA9', '\0', 'x'};
    uint32_t state = 12345;
    for (int round = 0; round < 200; ++round) {
        std::string body;
        for (int k = 0; k < 64; ++k) {
            state = state * 1103515245u + 12345u;
            body.push_back(alphabet[(state >> 16) % sizeof(alphabet)]);
        }
        std::string_view view = body;
        auto whole = decode_sse_bytes({view});
        for (size_t i = 0; i <= view.size(); ++i) {
            ASSERT_EQ(decode_sse_bytes({view.substr(0, i), view.substr(i)}), whole)
                << "round " << round << " split " << i;
        }
    }
}

TEST(SseDecoder, KeepsTheLastIdAndRetryOfAnyBlockUnderEverySplit) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> id;
        std::optional<uint64_t> retry_ms;
        size_t events;
    };
    const std::vector<Case> cases{
        {"priming event without data", "id: p1\nretry: 250\n\n", "p1", 250, 0},
        {"priming event with empty data", "id: p1\nretry: 250\ndata: \n\n", "p1", 250, 1},
        {"later id wins", "id: a\ndata: x\n\nid: b\ndata: y\n\n", "b", std::nullopt, 2},
        {"an empty id resets it", "id: a\ndata: x\n\nid\ndata: y\n\n", std::nullopt, std::nullopt, 2},
        {"an id with NUL is ignored", std::string("id: a\n\nid: b\0c\n\n", 16), "a", std::nullopt, 0},
        {"retry must be digits only", "retry: 10\n\nretry: 5x\n\nretry: -3\n\nretry:\n\n", std::nullopt, 10, 0},
        {"id in an unfinished last block", "data: x\n\nid: tail", "tail", std::nullopt, 1},
        {"comments and other fields change nothing", ": hi\nevent: e\n\n", std::nullopt, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        for (size_t split = 0; split <= c.body.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
            kp::SseDecoder decoder;
            std::vector<kp::SseEvent> out;
            decoder.feed_into(c.body.substr(0, split), out);
            decoder.feed_into(c.body.substr(split), out);
            if (auto last = decoder.finish()) out.push_back(std::move(*last));
            EXPECT_EQ(decoder.last_event_id(), c.id);
            EXPECT_EQ(decoder.retry_ms(), c.retry_ms);
            EXPECT_EQ(out.size(), c.events);
        }
    }
}

TEST(Utf8StreamDecoder, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"h\xC3\xA9", "h\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", R},
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},          // overlong lead bytes are never valid
        {"\xE0\x80\xAF", R + R + R},  // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},  // surrogate
        {"\xF0\x80\x80", R + R + R},
        {"a\xF4\x90\x80\x80"
         "b",
         "a" + R + R + R + R + "b"},  // above U+10FFFF
        {"\xE2\x82", R},              // truncated at the end
        {"\xE2\x82x", R + "x"},       // broken off by an ASCII byte
        {"\xF0\x9F\x98", R},
        {"\xC3\xC3\xA9", R + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        kp::Utf8StreamDecoder d;
        std::string got = d.decode(c.bytes);
        got += d.finish();
        EXPECT_EQ(got, c.text) << "bytes of size " << c.bytes.size();
        // Any split gives the same text.
        for (size_t i = 0; i <= c.bytes.size(); ++i) {
            kp::Utf8StreamDecoder s;
            std::string split = s.decode(c.bytes.substr(0, i));
            split += s.decode(c.bytes.substr(i));
            split += s.finish();
            EXPECT_EQ(split, c.text) << "split at " << i;
        }
    }
}

TEST(Utf8StreamDecoder, HoldsBackASplitCharacterUntilItIsComplete) {
    kp::Utf8StreamDecoder d;
    EXPECT_EQ(d.decode("data: \xE4"), "data: ");
    EXPECT_EQ(d.decode("\xB8"), "");
    EXPECT_EQ(d.decode("\x96!"), "\xE4\xB8\x96!");
    EXPECT_EQ(d.finish(), "");
}

TEST(SseNoEvent, ErrorTextUsesTheFirst300CharactersOfTheTrimmedBody) {
    std::string html = "<html>";
    while (html.size() < 1000) html += "<p>\xE4\xB8\x96</p>";  // some characters take three bytes
    std::string body = " \n\t" + html + "\n  ";

    std::string first300;
    {
        // 300 characters of `html`, counting code points.
        size_t at = 0;
        for (int n = 0; n < 300; ++n) {
            unsigned char b = static_cast<unsigned char>(html[at]);
            at += b < 0x80 ? 1 : (b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2);
        }
        first300 = html.substr(0, at);
    }
    auto err = kp::no_sse_event_parse_error(body);
    EXPECT_EQ(err.kind(), kp::ProviderCallError::Kind::Parse);
    EXPECT_EQ(err.display(),
              "parse error: stream ended without any parseable SSE event; body starts with: " + first300);
    EXPECT_EQ(kp::no_sse_event_error("x"), "stream ended without any parseable SSE event; body starts with: x");

    // A short body is taken whole; a body of white space gives an empty start.
    EXPECT_EQ(kp::no_sse_event_parse_error("  oops  ").text(),
              "stream ended without any parseable SSE event; body starts with: oops");
    EXPECT_EQ(kp::no_sse_event_parse_error(" \r\n").text(),
              "stream ended without any parseable SSE event; body starts with: ");

    // And the decoder indeed finds no event in it.
    EXPECT_TRUE(sse_run({body}).empty());
}

TEST(SseBodyCopy, StopsGrowingOnceItHasPassedTheLimit) {
    kp::SseBodyCopy copy;
    std::string big(kp::SseBodyCopy::kKeepLimit, 'a');  // exactly the limit: the next piece still goes in
    copy.append(big);
    copy.append("bb");
    EXPECT_EQ(copy.text().size(), kp::SseBodyCopy::kKeepLimit + 2);
    copy.append("c");
    EXPECT_EQ(copy.text().size(), kp::SseBodyCopy::kKeepLimit + 2);
}
