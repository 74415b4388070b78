// One capability probe against a scripted client: the stream events the real clients never
// send in these shapes (a stream that just ends, a Completed event inside a stream, a completion
// that is not Completed), the time limits with the call stopped before the probe returns, and
// the judging of answers. The real clients run end to end in the desktop tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/model_testing/capability_probe.hpp"
#include "provider/stream_event.hpp"
#include "support/scripted_provider.hpp"

namespace kestrune::agent {
namespace {

namespace ev = provider::event;
using domain::ProbeKind;
using provider::FinishReason;
using provider::StreamEvent;
using test::ScriptedCompletion;
using test::ScriptedProvider;
using test::ScriptedStream;
using test::StreamStep;

// A generous bound for probes that should end by themselves; tests about time limits pass a
// shorter one.
constexpr std::chrono::milliseconds kLimit{5000};

ProbeOutcome probe_with(const std::shared_ptr<ScriptedProvider>& client, ProbeKind kind,
                        std::chrono::milliseconds limit = kLimit) {
    provider::ChatRequest request;
    request.model = "m";
    // The token is new and nobody else holds it, so only the script or the limit can end the
    // probe.
    return run_probe(client, request, "key", kind, limit, core::CancellationToken());
}

// Sends the events one after another with no hold, so the stream ends right after the last one,
// whether or not that was a finish event.
std::vector<StreamStep> steps(const std::vector<StreamEvent>& events) {
    std::vector<StreamStep> out;
    for (const auto& e : events) out.push_back(StreamStep::send(e));
    return out;
}

// Outcomes are expected to show the bare message, without the kind or the 500 status.
StreamEvent error_event(std::string message) {
    return ev::Error{provider::ProviderError{provider::ProviderErrorKind::ServerError, std::move(message), 500, {}}};
}

TEST(CapabilityProbeTest, StreamEventsDecideStreamedProbes) {
    struct Case {
        const char* name;
        ProbeKind kind;
        std::vector<StreamEvent> events;
        std::string error;  // empty: passes
        // Compared only for probes that pass, so failing rows leave it out.
        std::string answer = {};
    };
    // Text, thinking and the text of a Completed event are joined in order of arrival: "a" then
    // "b" gives "ab". A tool probe passes on a completed call or on a finish reason of ToolCalls,
    // but a call without any finish still fails, because a cut-off stream proves nothing. In the
    // error row a later delta and Finish are scripted, yet the outcome must be the error.
    const std::vector<Case> cases = {
        {"text and thinking are the answer", ProbeKind::Streaming,
         {ev::TextDelta{"a"}, ev::ThinkingDelta{"b", std::nullopt}, ev::Usage{3, 2}, ev::Finish{}}, "", "ab"},
        {"a stream that just ends", ProbeKind::Streaming, {ev::TextDelta{"a"}},
         "probe stream ended without a finish event"},
        {"a finished stream without text", ProbeKind::Streaming, {ev::Finish{}},
         "probe provider returned an empty response"},
        {"Completed inside a stream finishes it", ProbeKind::Streaming,
         {ev::TextDelta{"a"}, ev::Completed{"b", FinishReason::Stop, 4, 5, {}}}, "", "ab"},
        {"Completed with tool calls", ProbeKind::ToolCall, {ev::Completed{"", FinishReason::ToolCalls, {}, {}, {}}}, ""},
        {"a completed tool call", ProbeKind::ToolCall,
         {ev::ToolCallComplete{"c", "kestrune_probe", nlohmann::json{{"ok", true}}}, ev::Finish{}}, ""},
        {"a tool-call finish reason alone", ProbeKind::ToolCall, {ev::Finish{FinishReason::ToolCalls, {}}}, ""},
        {"no tool call", ProbeKind::ToolCall, {ev::TextDelta{"prose"}, ev::Finish{}},
         "probe provider did not produce a tool call"},
        {"tool call without a finish", ProbeKind::ToolCall,
         {ev::ToolCallComplete{"c", "kestrune_probe", nlohmann::json::object()}},
         "probe stream ended without a finish event"},
        {"an error event stops the reading", ProbeKind::Streaming,
         {ev::TextDelta{"a"}, error_event("boom"), ev::TextDelta{"never"}, ev::Finish{}}, "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own client, so the count of finished streams starts at zero and
        // waiting for one means this case's stream.
        auto client = std::make_shared<ScriptedProvider>();
        client->push_stream(ScriptedStream::with_steps(steps(c.events)));
        const ProbeOutcome outcome = probe_with(client, c.kind);
        EXPECT_EQ(outcome.passed, c.error.empty());
        EXPECT_EQ(outcome.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(outcome.answer, c.answer);
        }
        // The stream's channel is closed when the probe returns; its producer counts itself
        // finished a moment after closing it.
        EXPECT_TRUE(client->wait_for_finished_streams(1, std::chrono::seconds(10)));
    }
}

TEST(CapabilityProbeTest, TokenCountsComeFromUsageOrCompleted) {
    auto client = std::make_shared<ScriptedProvider>();
    // The Usage event arrives before Finish, and its pair is read as input 3, output 2.
    client->push_stream(ScriptedStream::with_steps(steps({ev::TextDelta{"a"}, ev::Usage{3, 2}, ev::Finish{}})));
    ProbeOutcome streamed = probe_with(client, ProbeKind::Streaming);
    ASSERT_TRUE(streamed.passed) << streamed.error;
    EXPECT_EQ(streamed.input_tokens, 3u);
    EXPECT_EQ(streamed.output_tokens, 2u);

    ScriptedCompletion done;
    // Completed carries its own counts. The output count is left out here and must stay unset in
    // the outcome, not turn into zero.
    done.result = StreamEvent{ev::Completed{"fine", FinishReason::Stop, 9, std::nullopt, {}}};
    client->push_completion(done);
    // A Text probe takes its reply from the scripted completions, while a Streaming probe takes a
    // scripted stream. One client can therefore serve both halves of this test.
    ProbeOutcome completed = probe_with(client, ProbeKind::Text);
    ASSERT_TRUE(completed.passed) << completed.error;
    EXPECT_EQ(completed.answer, "fine");
    EXPECT_EQ(completed.input_tokens, 9u);
    EXPECT_FALSE(completed.output_tokens.has_value());
}

TEST(CapabilityProbeTest, CompletionsThatAreNotAnAnswerFail) {
    struct Case {
        const char* name;
        provider::CallResult<StreamEvent> result;
        std::string error;
    };
    // The three rows are an error delivered as a successful result, an event of the wrong kind,
    // and a call that failed outright. The last expects the provider error's own display text, so
    // it follows any change of that wording.
    const std::vector<Case> cases = {
        {"an error event", StreamEvent{error_event("provider said no")}, "provider said no"},
        {"another event", StreamEvent{ev::Finish{}}, "probe provider returned no completed response"},
        {"a failed call", provider::call_fail(provider::ProviderCallError::network("refused")),
         provider::ProviderCallError::network("refused").display()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<ScriptedProvider>();
        ScriptedCompletion completion;
        completion.result = c.result;
        client->push_completion(completion);
        // JsonSchema is a kind whose answer is parsed. The expected errors show that a reply
        // without an answer is reported as such and never reaches the JSON check.
        const ProbeOutcome outcome = probe_with(client, ProbeKind::JsonSchema);
        EXPECT_FALSE(outcome.passed);
        EXPECT_EQ(outcome.error, c.error);
    }
}

// A probe's call is repeated as the provider's "max retries" allows, within the wait's limit.
TEST(CapabilityProbeTest, AFailedCallIsRepeatedAsTheProviderAllows) {
    const auto busy = provider::ProviderCallError::server_error(503, "busy");
    for (const uint32_t max_retries : {0u, 1u}) {
        SCOPED_TRACE(max_retries);
        auto client = std::make_shared<ScriptedProvider>("scripted", max_retries);
        // The failure is queued before the good stream, so the probe passes only if it calls
        // again. With no retries the good stream stays unused, which does not disturb the
        // completion part below, as that draws on its own queue.
        client->push_stream(ScriptedStream::fails(busy));
        client->push_stream(ScriptedStream::with_steps(steps({ev::TextDelta{"ok"}, ev::Finish{}})));
        const ProbeOutcome streamed = probe_with(client, ProbeKind::Streaming);
        EXPECT_EQ(streamed.passed, max_retries > 0) << streamed.error;
        if (max_retries == 0) {
            EXPECT_EQ(streamed.error, busy.display());
        }

        client->push_completion(ScriptedCompletion::fails(busy));
        client->push_completion(ScriptedCompletion::answer("fine"));
        const ProbeOutcome completed = probe_with(client, ProbeKind::Text);
        EXPECT_EQ(completed.passed, max_retries > 0) << completed.error;
        // Streams and completions are counted together: one call each without retries makes 2, and
        // a failed call plus its repeat for each makes 4.
        EXPECT_EQ(client->call_count(), max_retries == 0 ? 2u : 4u);
    }
}

TEST(CapabilityProbeTest, ALimitStopsTheCallBeforeTheProbeReturns) {
    auto client = std::make_shared<ScriptedProvider>();
    // The delta shows that the stream opened and was being read. The hold then keeps it from
    // ending until the probe cancels the call.
    client->push_stream(ScriptedStream::with_steps({StreamStep::send(ev::TextDelta{"a"}), StreamStep::hold_until_cancelled()}));
    // Long enough that opening the stream on a loaded machine stays inside it: the limit must run out
    // while reading, after the first delta.
    ProbeOutcome reading = probe_with(client, ProbeKind::Streaming, std::chrono::milliseconds(1000));
    EXPECT_EQ(reading.error, "probe streaming timed out while reading stream");
    // The stream's channel is closed when the probe returns; its producer counts itself finished
    // a moment after closing it.
    EXPECT_TRUE(client->wait_for_finished_streams(1, std::chrono::seconds(10)));

    // The answer itself is valid but is held back by a token nobody cancels, so the probe can end
    // only through its limit.
    ScriptedCompletion held;
    held.result = StreamEvent{ev::Completed{"late", FinishReason::Stop, {}, {}, {}}};
    held.release = core::CancellationToken();  // never released
    client->push_completion(held);
    // 50 ms is enough here because the completion never arrives however long the probe waits, and
    // the message does not depend on how far the call got.
    ProbeOutcome completing = probe_with(client, ProbeKind::Text, std::chrono::milliseconds(50));
    EXPECT_EQ(completing.error, "probe text timed out");
    // A returned probe must not leave its call running. This waits until the client has counted
    // the call as given up.
    EXPECT_TRUE(client->wait_for_abandoned(1, std::chrono::seconds(10)));

    // The caller's token reaches the call too.
    core::CancellationToken quit;
    client->push_stream(ScriptedStream::with_steps({StreamStep::hold_until_cancelled()}));
    provider::ChatRequest request;
    // The lambda holds its own copy of the token, and cancelling the copy stops the probe, so
    // copies share one state. The future is kept in a variable because its destructor waits for
    // the thread; a discarded one would block right here.
    auto stopper = std::async(std::launch::async, [quit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        quit.cancel();
    });
    // The cancel comes after about 50 ms, far inside the 5000 ms limit, so the error must say
    // cancelled and not timed out.
    ProbeOutcome stopped = run_probe(client, request, "key", ProbeKind::Streaming, kLimit, quit);
    EXPECT_FALSE(stopped.passed);
    EXPECT_EQ(stopped.error, "cancelled");
    // Two, because the same client already finished the stream of the first half of this test.
    EXPECT_TRUE(client->wait_for_finished_streams(2, std::chrono::seconds(10)));
}

TEST(CapabilityProbeTest, JudgingOfAnswers) {
    struct Case {
        ProbeKind kind;
        std::string answer;
        std::string error;  // empty: passes; a prefix otherwise
    };
    const std::string invalid = "probe JSON Schema response is invalid: ";
    const std::string not_ok = "probe JSON Schema response did not contain ok=true";
    // Blanks and code fences around the JSON are removed, even doubled ones, but prose before it
    // is not. ok must be the boolean true in a top-level object: the string "true", the number 1
    // and an array holding the right object are valid JSON and still fail. Extra members do no
    // harm. A text answer needs only something besides blanks, and the ideographic space U+3000
    // counts as blank. An empty tool-call answer passes, since that probe is decided by events.
    const std::vector<Case> cases = {
        {ProbeKind::JsonSchema, "{\"ok\":true}", ""},
        {ProbeKind::JsonSchema, "  \n```json\n{\"ok\": true}\n```\n ", ""},
        {ProbeKind::JsonSchema, "```json```json\n{\"ok\":true}``````", ""},
        {ProbeKind::JsonSchema, "```\n{\"ok\":true,\"extra\":1}\n```", ""},
        {ProbeKind::JsonSchema, "{\"ok\":\"true\"}", not_ok},
        {ProbeKind::JsonSchema, "{\"ok\":1}", not_ok},
        {ProbeKind::JsonSchema, "{\"ok\":false}", not_ok},
        {ProbeKind::JsonSchema, "[{\"ok\":true}]", not_ok},
        {ProbeKind::JsonSchema, "", invalid},
        {ProbeKind::JsonSchema, "```json", invalid},
        {ProbeKind::JsonSchema, "Sure! {\"ok\":true}", invalid},
        {ProbeKind::Text, " \u3000\n", "probe provider returned an empty response"},
        {ProbeKind::Text, "not the marker", ""},
        {ProbeKind::Vision, "", "probe provider returned an empty response"},
        {ProbeKind::ToolCall, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(domain::as_str(c.kind)) + " " + c.answer);
        // An empty result means the answer passed; otherwise it holds the error text.
        const auto verdict = judge_probe_answer(c.kind, c.answer);
        if (c.error.empty()) {
            // The verdict is dereferenced only when the check fails, and then it has a value:
            // gtest evaluates the streamed part only on failure.
            EXPECT_FALSE(verdict.has_value()) << *verdict;
        } else {
            ASSERT_TRUE(verdict.has_value());
            // A search backwards from position 0 can match only at the start, so this is a prefix
            // test. The rest of an invalid-JSON message is left open.
            EXPECT_EQ(verdict->rfind(c.error, 0), 0u) << *verdict;
            if (c.error == invalid) {
                // The prefix alone would not tell the reader what was wrong, so some detail must
                // follow it.
                EXPECT_GT(verdict->size(), invalid.size());
            }
        }
    }
}

}  // namespace
}  // namespace kestrune::agent
