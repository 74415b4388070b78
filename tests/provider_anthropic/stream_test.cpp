// The streaming call against the loopback fake server: recorded Messages streams under many
// chunkings, the odd bodies (plain answers, HTML, missing ends), the retry rule, time limits and
// cancellation before, during and after the response head.
#include "provider_anthropic/anthropic_fixture.hpp"

#include <algorithm>
#include <thread>

#include "support/hang_up_server.hpp"

namespace at = anthropic_test;
using at::Json;
namespace kp = kestrune::provider;
namespace ka = kestrune::provider_anthropic;
namespace ev = kestrune::provider::event;
using namespace std::chrono_literals;

namespace {

// Expected events are built as real provider events and rendered with at::describe, because
// at::drain and at::decode_pieces hand back lists of strings. The tests therefore compare text
// with text, and a mismatch prints both lists in readable form.
std::string st_text(std::string text) {
    return at::describe(ev::TextDelta{std::move(text)});
}
// The signature is optional so that a case can tell an empty one from none at all. In
// anthropic_thinking.sse the first thinking delta carries an empty signature, the following ones
// carry none, and the real signature comes last in a delta whose text is empty.
std::string st_think(std::string text, std::optional<std::string> signature = std::nullopt) {
    return at::describe(ev::ThinkingDelta{std::move(text), std::move(signature)});
}
// Name and arguments are optional because the decoder uses their absence. The start of a tool call
// has a name and no arguments, a later fragment has both, and a fragment that arrives with no tool
// call open has an empty id, no name and only its text.
std::string st_tool(std::string id, std::optional<std::string> name, std::optional<std::string> args) {
    return at::describe(ev::ToolCallDelta{std::move(id), std::move(name), std::move(args)});
}
// The arguments are the joined fragments after parsing. Where the joined text is not valid JSON
// the call still completes, with the text kept under _raw_arguments: a call with no fragments
// gives an empty string there, and one cut off after "lim gives the unfinished text as it stood.
std::string st_done(std::string id, std::string name, Json args) {
    return at::describe(ev::ToolCallComplete{std::move(id), std::move(name), std::move(args)});
}
// The order is input, output, cache read, cache creation. The two cache counts are optional: a
// stream that never mentions them must give nullopt, whereas input and output fall back to 0.
std::string st_usage(uint32_t in, uint32_t out, std::optional<uint32_t> read, std::optional<uint32_t> write) {
    return at::describe(ev::Usage{in, out, read, write});
}
std::string st_finish(kp::FinishReason reason) {
    return at::describe(ev::Finish{reason, {}});
}
// For a stop reason outside the mapped ones. The finish reason is then Stop and the provider's own
// word travels beside it, as with "refusal". The overload without the string covers reasons such
// as end_turn, max_tokens and tool use, where the enum says enough.
std::string st_finish(kp::FinishReason reason, std::string stop_reason) {
    return at::describe(ev::Finish{reason, {}, std::move(stop_reason)});
}
std::string st_error(kp::ProviderCallError error) {
    return at::describe(kp::make_error_event(error));
}

// Writes one complete server-sent event. The blank line at the end is what closes an event, so
// cases about a missing blank line, a missing name or data that is not JSON spell out their text
// by hand instead of calling this.
std::string st_event(std::string_view name, const Json& data) {
    return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

// The events leave out Start because they are compared in two ways: directly with what the decoder
// yields, which has no Start, and after st_with_start with what a whole HTTP call yields.
struct RecordedCase {
    const char* file;
    std::vector<std::string> events;  // after Start
};

std::vector<RecordedCase> st_recorded_cases() {
    const std::string read_id = "toolu_01T1x1fJ34qAmk2tNTrN7Up6";
    // In the tool stream the fragments "", {"path": ", src/lib, .rs", "max_ and lines": 200} are
    // each passed on as they come, with the id and name repeated. Joined they read {"path":
    // "src/lib.rs", "max_lines": 200}, which is the parsed object the completed call must carry.
    return {
        {"anthropic_text.sse",
         {st_text("Hello"), st_text("! I can help"), st_text(" with that. "), st_text("Ça marche — 好的 🙂"),
          st_usage(25, 15, 0, 0), st_finish(kp::FinishReason::Stop)}},
        {"anthropic_tool_use.sse",
         {st_text("Let me read that file."), st_tool(read_id, "file.read", std::nullopt),
          st_tool(read_id, "file.read", ""), st_tool(read_id, "file.read", "{\"path\": \""),
          st_tool(read_id, "file.read", "src/lib"), st_tool(read_id, "file.read", ".rs\", \"max_"),
          st_tool(read_id, "file.read", "lines\": 200}"),
          st_done(read_id, "file.read", Json{{"path", "src/lib.rs"}, {"max_lines", 200}}), st_usage(472, 89, 384, 0),
          st_finish(kp::FinishReason::ToolCalls)}},
        {"anthropic_thinking.sse",
         {st_think("I need to find the GCD of 1071 and 462.", ""), st_think("\n\n1071 = 2 × 462 + 147"),
          st_think("\n462 = 3 × 147 + 21\n147 = 7 × 21, so the GCD is 21."),
          st_think("",
                   "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds2mTV2NiKCMwjHHEwLZ5DqI0XGhqZ9O5Qp8ip1rJ8oKdK1X"
                   "HsNo"),
          st_text("The greatest common divisor of 1071 and 462 is **21**."), st_usage(36, 211, 0, 0),
          st_finish(kp::FinishReason::Length)}},
        {"anthropic_error.sse",
         {st_text("Working on"), st_error(kp::ProviderCallError::reported("overloaded_error", "Overloaded")),
          st_text(" it."),
          st_usage(25, 4, 0, 0), st_finish(kp::FinishReason::Stop)}},
        {"anthropic_thinking_tools.sse",
         {st_think("Two files to check; ", "sig-from-block-start"), st_think("read both — 并行。"),
          st_think("", "ErUBCkYIBRgCIkD3sig"), st_tool("toolu_01A", "git.status", std::nullopt),
          st_done("toolu_01A", "git.status", Json{{"_raw_arguments", ""}}),
          st_tool("toolu_01B", "file.read", std::nullopt), st_tool("toolu_01B", "file.read", "{\"path\": \"README"),
          st_tool("toolu_01B", "file.read", ".md\", \"lim"),
          st_done("toolu_01B", "file.read", Json{{"_raw_arguments", "{\"path\": \"README.md\", \"lim"}}),
          st_usage(1204, 156, 4096, 512), st_finish(kp::FinishReason::ToolCalls)}},
        // Stop reasons beyond the usual four are kept as the provider gave them.
        {"anthropic_refusal.sse",
         {st_think("This asks for something I must not help with.", ""), st_think("", "c3ludGhldGljLXNpZ25hdHVyZQ=="),
          st_text("I can't help"), st_text(" with that."), st_usage(28, 106, 0, 0),
          st_finish(kp::FinishReason::Stop, "refusal")}},
        {"anthropic_pause_turn.sse",
         {st_text("Let me search"), st_text(" the web for that."),
          st_tool("", std::nullopt, "{\"query\": \"tallest building 2025\"}"), st_usage(410, 58, 0, 0),
          st_finish(kp::FinishReason::Stop, "pause_turn")}},
        {"anthropic_context_window.sse",
         {st_text("The report covers"), st_text(" three quarters"), st_usage(199500, 500, 0, 0),
          st_finish(kp::FinishReason::Stop, "model_context_window_exceeded")}},
        {"anthropic_unknown_stop.sse",
         {st_text("Done for now."), st_usage(12, 4, 0, 0), st_finish(kp::FinishReason::Stop, "token_budget_exhausted")}},
    };
}

// Takes the list by value, so the case's own list stays without Start and can still be compared
// with the decoder's output afterwards.
std::vector<std::string> st_with_start(std::vector<std::string> events) {
    events.insert(events.begin(), "Start");
    return events;
}

// Runs one call from queueing the answer to the end of the stream. A call that fails before it has
// a stream gives a single entry starting with CALL, so callers can compare both outcomes as a
// list. The client lives until the drain has finished.
std::vector<std::string> st_stream_once(at::FakeHttpServer& server, const at::ScriptedResponse& response,
                                        kestrune::core::CancellationToken token = {}) {
    server.enqueue("POST", "/v1/messages", response);
    auto client = at::make_client(server);
    auto rx = client->stream(at::text_request(), "key", token);
    if (!rx) return {"CALL " + rx.error().display()};
    return at::drain(*rx);
}

}  // namespace

TEST(AnthropicStream, RecordedStreamsUnderAnyChunking) {
    at::FakeHttpServer server;
    for (const auto& c : st_recorded_cases()) {
        SCOPED_TRACE(c.file);
        const std::string body = at::read_stream(c.file);
        const auto expected = st_with_start(c.events);

        // Over HTTP: one piece, 7-byte pieces, single bytes, and CRLF line ends.
        std::vector<size_t> sevens, ones;
        // Both lists hold the offsets at which the body is cut. They start at 7 and 1, not 0, and
        // stop short of the body's end, so no piece is empty: a 20-byte body is cut at 7 and 14
        // into pieces of 7, 7 and 6 bytes.
        for (size_t i = 7; i < body.size(); i += 7) sevens.push_back(i);
        for (size_t i = 1; i < body.size(); ++i) ones.push_back(i);
        EXPECT_EQ(st_stream_once(server, at::sse_body(body)), expected);
        EXPECT_EQ(st_stream_once(server, at::sse_body(body).split_at(sevens, 1ms)), expected);
        EXPECT_EQ(st_stream_once(server, at::sse_body(body).split_at(ones)), expected);
        std::string crlf;
        // Turns each line feed into a carriage return and line feed and copies the other bytes.
        // The expected events stay the same, so the decoder may not let the carriage return leak
        // into data or miss the blank line between events.
        for (char ch : body) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(st_stream_once(server, at::sse_body(crlf)), expected);

        // Straight into the decoder: every cut into two pieces, and a three-piece cut around each.
        std::string_view view = body;
        // The bound is inclusive, so the first and last rounds feed an empty piece before or after
        // the whole body. An empty piece must change nothing. ASSERT is used so that a decoder
        // fault stops at the first bad cut and does not print one failure for each byte.
        for (size_t i = 0; i <= view.size(); ++i) {
            ASSERT_EQ(at::decode_pieces({view.substr(0, i), view.substr(i)}), c.events) << "cut at " << i;
            // The middle piece is three bytes long, or shorter near the end. With 10 bytes and i =
            // 9, j is held at 10 and the pieces are 9, 1 and 0 bytes. Without the limit, substr(j)
            // would throw once j passed the end.
            size_t j = std::min(view.size(), i + 3);
            ASSERT_EQ(at::decode_pieces({view.substr(0, i), view.substr(i, j - i), view.substr(j)}), c.events)
                << "cuts at " << i << ", " << j;
        }
    }
    // The server has kept the requests of all the runs above, so one loop at the end checks each
    // of them for the streaming flag and the path.
    for (const auto& r : server.requests()) {
        EXPECT_EQ(Json::parse(r.body)["stream"], true);
        EXPECT_EQ(r.path, "/v1/messages");
    }
}

TEST(AnthropicStream, OddBodies) {
    using FR = kp::FinishReason;
    const std::string html = "<!DOCTYPE html><html><body>" + std::string(400, 'x') + "</body></html>";
    const std::string delta_a =
        st_event("content_block_delta", {{"type", "content_block_delta"}, {"delta", {{"text", "a"}}}});
    const std::string stop = st_event("message_stop", {{"type", "message_stop"}});
    // Each case runs over HTTP and straight through the decoder. The content type matters only for
    // the HTTP run, and the decoder must reach the same events from the bytes alone.
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        std::vector<std::string> events;  // after Start
    };
    // Some results worth tracing. A second tool start abandons call A, which never completes; the
    // new one has a numeric id and no name, so both become empty, and [1] parses as its arguments.
    // A signature from the block start goes out once, with the first thinking text, so "k" carries
    // S0 and "k2" none. The counts -5, "7" and 12.0 are not taken as counts, leaving 0, nullopt
    // and 0, while 3 is kept. 4294967296 is one more than 32 bits hold and becomes 4294967295.
    const Case cases[] = {
        {"plain answer",
         R"({"content":[{"type":"text","text":"Hi "},{"type":"thinking","thinking":"x"},{"type":"text","text":"there"}],"stop_reason":"max_tokens","usage":{"input_tokens":7,"output_tokens":2,"cache_read_input_tokens":1}})",
         "application/json",
         {st_text("Hi there"), st_usage(7, 2, 1, std::nullopt), st_finish(FR::Length)}},
        {"plain answer without text",
         R"({"content":[]})",
         "application/json",
         {st_error(kp::no_sse_event_parse_error(R"({"content":[]})"))}},
        {"html page", html, "text/html", {st_error(kp::no_sse_event_parse_error(html))}},
        {"empty body",
         "",
         "text/event-stream",
         {st_error(kp::ProviderCallError::parse("stream ended without any parseable SSE event; body starts with: "))}},
        {"no message_stop",
         st_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 5}}}}}}) +
             delta_a +
             st_event("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", "end_turn"}}},
                                        {"usage", {{"output_tokens", 3}}}}),
         "text/event-stream",
         {st_text("a"), st_usage(5, 3, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"cut before any stop reason",
         st_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 5}}}}}}) +
             delta_a,
         "text/event-stream",
         {st_text("a"), st_error(kp::ProviderCallError::other(std::string(kp::kStreamEndedEarlyText)))}},
        {"last message_stop without its blank line",
         delta_a + "event: message_stop\ndata: {\"type\":\"message_stop\"}",
         "text/event-stream",
         {st_text("a"), st_usage(0, 0, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"event name wins over the data type",
         st_event("content_block_delta", {{"type", "message_stop"}, {"delta", {{"text", "x"}}}}) + stop,
         "text/event-stream",
         {st_text("x"), st_usage(0, 0, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"type from the data without an event name",
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"y\"}}\n\ndata: {\"type\":\"message_stop\"}\n\n",
         "text/event-stream",
         {st_text("y"), st_usage(0, 0, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"empty and broken events are skipped",
         "event: content_block_delta\ndata: \n\nevent: content_block_delta\ndata: not json\n\n: comment\n\n" +
             st_event("content_block_delta", {{"delta", "not an object"}}) + delta_a + stop,
         "text/event-stream",
         {st_text("a"), st_usage(0, 0, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"only broken events",
         "event: ping\ndata: {broken\n\n",
         "text/event-stream",
         {st_error(kp::no_sse_event_parse_error("event: ping\ndata: {broken"))}},
        {"error event without a message",
         st_event("error", {{"type", "error"}, {"error", Json::object()}}) + delta_a + stop,
         "text/event-stream",
         {st_error(kp::ProviderCallError::reported(std::nullopt, "unknown error",
                                                   kp::ProviderCallError::Kind::ServerError)),
          st_text("a"),
          st_usage(0, 0, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"fragments without a tool",
         st_event("content_block_delta", {{"delta", {{"partial_json", "{\"a\""}}}}) +
             st_event("content_block_delta", {{"delta", {{"input_json_delta", {{"partial_json", ":1}"}}}}}}) +
             st_event("content_block_stop", Json::object()) + stop,
         "text/event-stream",
         {st_tool("", std::nullopt, "{\"a\""), st_tool("", std::nullopt, ":1}"),
          st_usage(0, 0, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"a second tool start drops the first",
         st_event("content_block_start", {{"content_block", {{"type", "tool_use"}, {"id", "A"}, {"name", "a"}}}}) +
             st_event("content_block_delta", {{"delta", {{"partial_json", "{\"x\""}}}}) +
             st_event("content_block_start", {{"content_block", {{"type", "tool_use"}, {"id", 7}}}}) +
             st_event("content_block_delta", {{"delta", {{"partial_json", "[1]"}}}}) +
             st_event("content_block_stop", Json::object()) + stop,
         "text/event-stream",
         {st_tool("A", "a", std::nullopt), st_tool("A", "a", "{\"x\""), st_tool("", "", std::nullopt),
          st_tool("", "", "[1]"), st_done("", "", Json::array({1})), st_usage(0, 0, std::nullopt, std::nullopt),
          st_finish(FR::Stop)}},
        {"one delta with every field",
         st_event("content_block_start", {{"content_block", {{"type", "thinking"}, {"signature", "S0"}}}}) +
             st_event("content_block_delta",
                      {{"delta", {{"text", "t"}, {"thinking", "k"}, {"signature", "s"}, {"partial_json", "p"}}}}) +
             st_event("content_block_delta", {{"delta", {{"thinking", "k2"}}}}) + stop,
         "text/event-stream",
         {st_text("t"), st_think("k", "S0"), st_think("", "s"), st_tool("", std::nullopt, "p"), st_think("k2"),
          st_usage(0, 0, std::nullopt, std::nullopt), st_finish(FR::Stop)}},
        {"token counts that are not counts",
         st_event(
             "message_start",
             {{"message",
               {{"usage",
                 {{"input_tokens", -5}, {"cache_read_input_tokens", "7"}, {"cache_creation_input_tokens", 3}}}}}}) +
             st_event("message_delta", {{"usage", {{"output_tokens", 12.0}}}, {"delta", {{"stop_reason", 5}}}}) +
             st_event("message_delta", {{"delta", {{"stop_reason", "refusal"}}}}) + stop,
         "text/event-stream",
         {st_usage(0, 0, std::nullopt, 3), st_finish(FR::Stop, "refusal")}},
        {"counts beyond 32 bits are held at the largest value",
         st_event("message_delta",
                  {{"usage", {{"output_tokens", 4294967296ull}}}, {"delta", {{"stop_reason", "max_tokens"}}}}) +
             stop,
         "text/event-stream",
         {st_usage(0, 4294967295u, std::nullopt, std::nullopt), st_finish(FR::Length)}},
    };
    at::FakeHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = at::ScriptedResponse::text(200, c.body, c.content_type);
        // Only the event streams are sent chunked. The JSON and HTML answers go out as ordinary
        // bodies, as a server that ignores the streaming flag would send them.
        if (c.content_type == "text/event-stream") response.with_chunked();
        EXPECT_EQ(st_stream_once(server, response), st_with_start(c.events));
        std::string_view view = c.body;
        // The plain JSON and HTML bodies go through the cuts too. Recognising an answer that is no
        // event stream must therefore not depend on the whole body arriving in one piece.
        for (size_t i = 0; i <= view.size(); ++i) {
            ASSERT_EQ(at::decode_pieces({view.substr(0, i), view.substr(i)}), c.events) << "cut at " << i;
        }
    }
}

TEST(AnthropicStream, SplitCharactersArriveWhole) {
    // The second event is written as raw text because it holds the byte 0xff, which is never valid
    // in UTF-8 and which dump() refuses by default. The literal is broken after \xff since the d
    // that follows is a hex digit and would be read as part of the escape.
    const std::string body = st_event("content_block_delta", {{"delta", {{"text", "a好b"}}}}) +
                             "event: content_block_delta\ndata: {\"delta\":{\"text\":\"c\xff"
                             "d\"}}\n\n" +
                             st_event("message_stop", {{"type", "message_stop"}});
    // The character 好 is the three bytes E5 A5 BD, and dump() leaves it unescaped, so looking for
    // E5 finds its first byte.
    size_t first_byte = body.find("\xe5");
    ASSERT_NE(first_byte, std::string::npos);
    at::FakeHttpServer server;
    // Cutting after the first and the second byte spreads the character over three pieces, and the
    // 30 ms pauses make it likely that they are read separately. A decoder that converted each
    // piece by itself would give replacement characters in place of 好.
    auto events = st_stream_once(server, at::sse_body(body).split_at({first_byte + 1, first_byte + 2}, 30ms));
    // The invalid byte becomes U+FFFD, the bytes EF BF BD, and the text around it survives. The
    // event is neither dropped nor turned into an error.
    EXPECT_EQ(events, (std::vector<std::string>{"Start", st_text("a好b"),
                                                st_text("c\xef\xbf\xbd"
                                                        "d"),
                                                st_usage(0, 0, std::nullopt, std::nullopt),
                                                st_finish(kp::FinishReason::Stop)}));
}

// Repeated as its callers repeat it; the client alone asks once whatever its max retries.
TEST(AnthropicStream, StatusErrorsAndRetries) {
    // The number of attempts counts the requests of the repeated call, so it is one more than the
    // retries made. The elapsed time is only a lower bound: one retry must take at least 250 ms
    // and three at least 1750 ms, which fits waits of 250, 500 and 1000 ms.
    struct Case {
        const char* name;
        std::vector<at::ScriptedResponse> answers;
        uint32_t max_retries;
        size_t attempts;
        std::string first_event_or_error;
        std::chrono::milliseconds min_elapsed;
    };
    auto status = [](int code, std::string body = "busy") { return at::ScriptedResponse::text(code, std::move(body)); };
    auto good = at::sse_body(at::read_stream("anthropic_text.sse"));
    // Each list ends with a good stream that shows up if one attempt too many is made. With four
    // 503 answers and three retries, a fifth request would receive it and the first event would
    // read Start where the 503 error is expected.
    const Case cases[] = {
        {"401 is not retried",
         {status(401, "invalid x-api-key"), good},
         3,
         1,
         "CALL authentication failed: 401: invalid x-api-key",
         0ms},
        {"503 is tried four times",
         {status(503), status(503), status(503), status(503), good},
         3,
         4,
         "CALL server error (503): busy",
         1750ms},
        {"503 then a stream", {status(503), good}, 3, 2, "Start", 250ms},
        {"404 is not retried",
         {status(404, "no such model"), good},
         3,
         1,
         "CALL client error (404): no such model",
         0ms},
    };
    for (const auto& c : cases) {
        // A new server for each case, because request_count covers everything a server has seen
        // and queued answers left over from one case would be served to the next.
        at::FakeHttpServer server;
        for (const auto& a : c.answers) server.enqueue("POST", "/v1/messages", a);
        auto client = at::make_client(server, 5000, c.max_retries);
        auto started = std::chrono::steady_clock::now();
        auto rx = at::retried<kp::StreamReceiver>(*client, [&] { return client->stream(at::text_request(), "key", {}); });
        auto elapsed = std::chrono::steady_clock::now() - started;
        std::string first = rx ? at::drain(*rx).front() : "CALL " + rx.error().display();
        EXPECT_EQ(first, c.first_event_or_error) << c.name;
        EXPECT_EQ(server.request_count(), c.attempts) << c.name;
        EXPECT_GE(elapsed, c.min_elapsed) << c.name << ": the retry waits were not kept";

        // The client alone: one request, whatever the first answer.
        at::FakeHttpServer once;
        // set_route gives the same answer however often it is asked, so a client that repeated the
        // call by itself would be seen as a count above 1 and not as an empty queue.
        once.set_route("POST", "/v1/messages", c.answers.front());
        auto alone = at::make_client(once, 5000, c.max_retries)->stream(at::text_request(), "key", {});
        if (alone) at::drain(*alone);
        EXPECT_EQ(once.request_count(), 1u) << c.name;
    }
}

// The service drops the kept connection just as the next round's call goes out: the call is sent
// again on a new connection and succeeds, though the provider allows no retry. A stream's transfer
// can end before its connection goes back to be kept (the answer was read whole first), so rounds
// go on until one went out on a kept connection, as the next round of a turn does.
TEST(AnthropicStream, ACallLostOnAKeptConnectionGoesOutAgainWithoutARetry) {
    const std::string answer = at::read_stream("anthropic_tool_use.sse");
    kestrune::test::HangUpServer server("text/event-stream", answer);
    // Created directly with zero retries, so a second request cannot come from the retry rule in
    // at::retried. The next line makes sure of that before anything is measured.
    auto client = ka::AnthropicClient::create(server.base_url(), 5000, 0, std::nullopt);
    ASSERT_EQ(client->max_retries(), 0u);
    std::vector<std::vector<std::string>> rounds;
    size_t lost = 0;  // where the call sent again after the dropped one is among the requests
    for (int round = 0; round < 50 && !server.hung_up(); ++round) {
        // The number of requests before the round is the index of the round's first request. If
        // the connection is dropped in the second round, before is 1: request 1 is the lost call,
        // request 2 is the one sent again, and lost becomes 2.
        const size_t before = server.requests().size();
        auto rx = at::retried<kp::StreamReceiver>(*client, [&] { return client->stream(at::text_request(), "key", {}); });
        ASSERT_TRUE(rx) << "round " << round << ": " << rx.error().display();
        rounds.push_back(at::drain(*rx));
        if (server.hung_up()) lost = before + 1;
    }
    ASSERT_TRUE(server.hung_up()) << "no round went out on a kept connection";
    ASSERT_FALSE(rounds.front().empty());
    EXPECT_EQ(rounds.front().back(), "Finish(tool_calls)");
    // This includes the round whose call was lost. Its reader must see the same events as in an
    // undisturbed round, with no second Start and no error.
    for (const auto& events : rounds) EXPECT_EQ(events, rounds.front());
    // The lost call, then the same call again on a new connection, and nothing more.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), lost + 1);
    EXPECT_EQ(seen[lost], seen[lost - 1]);
    for (const auto& request : seen) EXPECT_EQ(request, seen.front());
}

TEST(AnthropicStream, HeadTimeoutAndBodyErrors) {
    at::FakeHttpServer server;
    // The head comes after 3 s while the client waits 200 ms, so both the first attempt and the
    // single retry time out. set_route is needed because the same slow answer has to serve both.
    server.set_route("POST", "/v1/messages", at::sse_body(at::read_stream("anthropic_text.sse")).with_head_delay(3s));
    auto client = at::make_client(server, 200, 1);
    auto rx = at::retried<kp::StreamReceiver>(*client, [&] { return client->stream(at::text_request(), "key", {}); });
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().display(), "timeout after 200ms");
    EXPECT_EQ(rx.error().kind(), kp::ProviderCallError::Kind::Timeout);
    EXPECT_TRUE(server.wait_for_requests(2, 5s)) << "a timeout is retried";

    // The connection drops in the middle of the body: the events so far, then a network error.
    at::FakeHttpServer dropping;
    const std::string body = at::read_stream("anthropic_text.sse");
    // Finds the start of the second text delta: the search from cut + 1 steps past the first
    // match. Dropping the connection there lets the event with "Hello" through whole and loses
    // everything after it.
    size_t cut = body.find("event: content_block_delta");
    cut = body.find("event: content_block_delta", cut + 1);
    dropping.set_route("POST", "/v1/messages", at::sse_body(body).with_drop_after(cut));
    auto events = st_stream_once(dropping, at::sse_body(body).with_drop_after(cut));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], st_text("Hello"));
    // Only the start is compared because the rest is the transport's own wording. The count below
    // then makes sure that the broken connection is reported once, and not a second time as a
    // stream that ended early.
    EXPECT_TRUE(events.back().starts_with("Error(network, network error: ")) << events.back();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("Error"); }),
              1);

    // An audio part fails before anything is sent.
    at::FakeHttpServer unused;
    auto request = at::text_request();
    request.messages[0].parts.push_back(kp::part::AudioBase64{"audio/wav", "AAAA"});
    // The status 400 is produced by the client itself while it builds the request, as the server's
    // count of 0 shows. Callers can therefore treat it like a refusal by the service.
    auto refused = at::make_client(unused)->stream(request, "key", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 400);
    EXPECT_EQ(unused.request_count(), 0u);
}

TEST(AnthropicStream, CancelEndsARetryAfterWaitAtOnce) {
    at::FakeHttpServer server;
    server.set_route("POST", "/v1/messages",
                     at::ScriptedResponse::text(429, "slow down").with_header("retry-after", "30"));
    kestrune::core::CancellationToken token;
    // The thread waits for the first request before it counts its 200 ms, so the cancel lands
    // after the 429 and inside the 30 s wait, however slowly the client starts.
    std::thread canceller([&] {
        server.wait_for_requests(1, 10s);
        std::this_thread::sleep_for(200ms);
        token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto client = at::make_client(server, 5000, 3);
    // The token is passed twice on purpose. The one given to stream cancels a running request, and
    // the one given to at::retried ends the wait between attempts, which is the case tested here.
    auto rx = at::retried<kp::StreamReceiver>(
        *client, [&] { return client->stream(at::text_request(), "key", token); }, token);
    const auto took = std::chrono::steady_clock::now() - started;
    // The join must stand before the first ASSERT. A failed ASSERT returns from the test, and
    // destroying a thread that has not been joined ends the whole process. The same order is kept
    // in the cancellation cases below.
    canceller.join();
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().display(), "cancelled");
    // Generous bound on a wait that would otherwise last 30 s.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(AnthropicStream, Cancellation) {
    // Already cancelled: nothing is sent.
    {
        at::FakeHttpServer server;
        kestrune::core::CancellationToken token;
        token.cancel();
        auto rx = at::make_client(server)->stream(at::text_request(), "key", token);
        ASSERT_FALSE(rx);
        EXPECT_EQ(rx.error().display(), "cancelled");
        EXPECT_EQ(server.request_count(), 0u);
    }
    // While waiting for the response head.
    {
        at::FakeHttpServer server;
        server.set_route("POST", "/v1/messages",
                         at::sse_body(at::read_stream("anthropic_text.sse")).with_head_delay(10s));
        kestrune::core::CancellationToken token;
        std::thread canceller([&] {
            server.wait_for_requests(1, 10s);
            token.cancel();
        });
        auto started = std::chrono::steady_clock::now();
        // The client's time limit of 30 s lies far above the 10 s head delay, so the limit cannot
        // end the call. Returning in under 8 s as Cancelled can then only come from the token.
        auto client = at::make_client(server, 30000, 3);
        auto rx = at::retried<kp::StreamReceiver>(
            *client, [&] { return client->stream(at::text_request(), "key", token); }, token);
        canceller.join();
        ASSERT_FALSE(rx);
        EXPECT_EQ(rx.error().kind(), kp::ProviderCallError::Kind::Cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        EXPECT_EQ(server.request_count(), 1u) << "a cancelled attempt is not retried";
    }
    // During a retry wait: the cancel ends the wait at once.
    {
        at::FakeHttpServer server;
        server.enqueue("POST", "/v1/messages", at::ScriptedResponse::text(429, "slow").with_header("Retry-After", "1"));
        // A good stream is queued behind the 429. If the cancel were missed, the retry would
        // succeed and the call would return a stream, which the ASSERT on rx would catch.
        server.enqueue("POST", "/v1/messages", at::sse_body(at::read_stream("anthropic_text.sse")));
        kestrune::core::CancellationToken token;
        std::thread canceller([&] {
            server.wait_for_requests(1, 10s);
            // Lands inside the one-second wait (the 429 is answered at once).
            std::this_thread::sleep_for(300ms);
            token.cancel();
        });
        auto started = std::chrono::steady_clock::now();
        auto client = at::make_client(server, 5000, 3);
        auto rx = at::retried<kp::StreamReceiver>(
            *client, [&] { return client->stream(at::text_request(), "key", token); }, token);
        auto elapsed = std::chrono::steady_clock::now() - started;
        canceller.join();
        ASSERT_FALSE(rx);
        EXPECT_EQ(rx.error().display(), "cancelled");
        EXPECT_EQ(server.request_count(), 1u);
        EXPECT_LT(elapsed, 1000ms) << "the retry wait ran to its end";
    }
    // In the middle of the body: the events so far, then Error(cancelled), then the end.
    {
        at::FakeHttpServer server;
        const std::string body = at::read_stream("anthropic_text.sse");
        // The first piece ends just before the ping, and the server then holds the rest back for
        // 10 s. That piece yields no event besides Start, so the list after the cancel holds the
        // error alone.
        size_t cut = body.find("event: ping");
        auto response = at::sse_body(body).split_at({cut}, 10s);
        server.set_route("POST", "/v1/messages", response);
        kestrune::core::CancellationToken token;
        auto started = std::chrono::steady_clock::now();
        // The handle from make_client is gone at the end of this statement, while the receiver is
        // still read below. The stream must go on without its caller keeping the client.
        auto rx = at::make_client(server)->stream(at::text_request(), "key", token);
        ASSERT_TRUE(rx) << rx.error().display();
        auto first = rx->recv_for(10s);
        ASSERT_TRUE(first);
        EXPECT_EQ(at::describe(*first), "Start");
        token.cancel();
        auto rest = at::drain(*rx);
        EXPECT_EQ(rest, std::vector<std::string>{st_error(kp::ProviderCallError::cancelled())});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    }
}

TEST(AnthropicStream, ConsumerThatGoesAwayDoesNoHarm) {
    at::FakeHttpServer server;
    const std::string body = at::read_stream("anthropic_thinking_tools.sse");
    std::vector<size_t> cuts;
    for (size_t i = 50; i < body.size(); i += 50) cuts.push_back(i);
    server.set_route("POST", "/v1/messages", at::sse_body(body).split_at(cuts, 2ms));
    auto client = at::make_client(server);
    // Each round reads a single event and then destroys the receiver while the server is still
    // sending pieces 2 ms apart. The same client is used throughout, so anything a dropped stream
    // left behind would show in the full read after the loop.
    for (int i = 0; i < 5; ++i) {
        auto rx = client->stream(at::text_request(), "key", {});
        ASSERT_TRUE(rx);
        auto first = rx->recv_for(5s);
        ASSERT_TRUE(first);
    }
    // The client still serves a full stream afterwards.
    auto rx = client->stream(at::text_request(), "key", {});
    ASSERT_TRUE(rx);
    auto events = at::drain(*rx);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), st_finish(kp::FinishReason::ToolCalls));
}
