// Provider streams as the providers send them, through the real binary: the kestrune-fake-provider
// program replays the recorded streams under tests/support/streams byte for byte (whole, cut into
// pieces of 1 to 7 bytes, and with CR LF line ends) to a provider and model made over the bridge;
// each case checks the stored items and turn, and the session events the page receives. A case
// that fails its turn gets a provider and model of its own, so the failures it counts never open
// the circuit of the next case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "send_message_e2e_support.hpp"
#include "support/recorded_streams.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

enum class Cut { Whole, SmallPieces, CrlfSmallPieces };

const char* cut_name(Cut cut) {
    switch (cut) {
        case Cut::Whole: return "whole";
        case Cut::SmallPieces: return "1-7 bytes";
        case Cut::CrlfSmallPieces: return "crlf 1-7 bytes";
    }
    return "?";
}

// One fake-provider exchange that replays the recorded stream `file` cut as `cut`.
json replay(const std::string& path, const std::string& file, Cut cut, std::optional<int> times = std::nullopt) {
    json exchange = {{"method", "POST"}, {"path", path}, {"stream", file}};
    if (times) exchange["times"] = *times;
    if (cut == Cut::Whole) return exchange;
    std::string body = test::read_recorded_stream(file);
    if (cut == Cut::CrlfSmallPieces) {
        body = test::crlf_copy(body);
        exchange["line_ends"] = "crlf";
    }
    exchange["splits"] = test::small_piece_cuts(body.size());
    return exchange;
}

struct Expected {
    std::string turn_status;                // "completed" or "failed"
    std::string item_status;                // the answer item's status
    std::string text;                       // the answer text, stored and streamed
    std::optional<std::string> stop_reason;  // in the item and in model_call_completed
    std::optional<std::string> error;        // the item's, the turn's and turn_failed's error
    std::optional<std::string> thinking;     // the reasoning item's text
    std::optional<std::string> usage;        // "in/out" of the call's audit row
    bool retried = false;                    // a turn_retrying event came first
    bool usage_estimated = false;            // "model.completed" says the counts are an estimate
};

struct Case {
    const char* name;
    std::string protocol;                    // "openai" or "anthropic"
    std::vector<std::pair<std::string, std::optional<int>>> streams;  // replayed in order
    Expected expected;
};

std::vector<Case> cases() {
    return {
        {"openai refusal", "openai", {{"openai_chat_refusal.sse", {}}},
         {"completed", "completed", "I'm sorry, I can't assist with that request.", "refusal", {}, {}, "79/11"}},
        {"gateway error after text", "openai", {{"openrouter_chat_error_after_text.sse", {}}},
         {"failed", "interrupted", "The tallest buildings rest on deep pile foundations", {},
          "server_error: Provider disconnected unexpectedly", {}, {}, true}},
        {"error as the only event", "openai", {{"openai_chat_error_only.sse", {}}},
         {"failed", "failed", "", {}, "server_error: The server had an error while processing your request. Sorry about that!",
          {}, {}, true}},
        {"llama.cpp reasoning_content and timings", "openai", {{"llamacpp_chat_reasoning_timings.sse", {}}},
         {"completed", "completed", "Hello! How can I help you today? 👋", {}, {}, "The user greets me; answer briefly.",
          "27/19"}},
        {"no usage reported", "openai", {{"openai_chat_no_usage.sse", {}}},
         {"completed", "completed", "Sure! Here it is.", {}, {}, {}, "0/4", false, true}},
        {"anthropic refusal", "anthropic", {{"anthropic_refusal.sse", {}}},
         {"completed", "completed", "I can't help with that.", "refusal", {}, "This asks for something I must not help with.",
          "28/106"}},
        {"anthropic pause_turn", "anthropic", {{"anthropic_pause_turn.sse", {}}},
         {"completed", "completed", "Let me search the web for that.", "pause_turn", {}, {}, "410/58"}},
        {"anthropic context window exceeded", "anthropic", {{"anthropic_context_window.sse", {}}},
         {"completed", "completed", "The report covers three quarters", "model_context_window_exceeded", {}, {},
          "199500/500"}},
        {"anthropic unknown stop reason", "anthropic", {{"anthropic_unknown_stop.sse", {}}},
         {"completed", "completed", "Done for now.", "token_budget_exhausted", {}, {}, "12/4"}},
        {"anthropic overloaded inside a 200 stream, then an answer", "anthropic",
         {{"anthropic_error.sse", 1}, {"anthropic_text.sse", {}}},
         {"completed", "completed", "Hello! I can help with that. Ça marche — 好的 🙂", {}, {}, {}, "25/15", true}},
    };
}

TEST(ProviderStreamsE2eTest, RecordedStreamsGiveTheirItemsTurnEndsAndPageEvents) {
    AppWithEvents run(json::array());
    ASSERT_TRUE(run.ok());
    auto [fake, app, reader] = run.parts();
    int serial = 0;
    for (const auto& c : cases()) {
        for (Cut cut : {Cut::Whole, Cut::SmallPieces, Cut::CrlfSmallPieces}) {
            SCOPED_TRACE(std::string(c.name) + " / " + cut_name(cut));
            const Expected& want = c.expected;
            const bool anthropic = c.protocol == "anthropic";
            const std::string path = anthropic ? "/v1/messages" : "/v1/chat/completions";
            json script = json::array();
            for (const auto& [file, times] : c.streams) script.push_back(replay(path, file, cut, times));
            ASSERT_TRUE(fake.swap(script));

            const std::string n = std::to_string(++serial);
            // One repeat allowed: a stream that fails shows its retry, then fails again or answers.
            const json provider = make_provider(app, {{"name", "Streams " + n},
                                                      {"protocol", c.protocol},
                                                      {"base_url", fake.base_url()},
                                                      {"api_key", "sk-e2e"},
                                                      {"max_retries", 1}});
            const json model = make_model(app, provider, anthropic ? "claude-fake" : "fake-model", "Model " + n,
                                          anthropic ? "messages" : "chat_completions");
            const json session = make_session(app, std::string("Streams ") + n);
            const std::string sid = session["id"];
            const std::string thread = session["root_thread_id"];

            auto [status, reply] = call(app, "send_message", send_input(session, "Go", {{"model_id", id_of(model)}}));
            const std::string end_event = want.turn_status == "completed" ? "turn_completed" : "turn_failed";
            ASSERT_TRUE(wait_until([&] { return last_of(session_events(reader, sid), end_event).has_value(); }))
                << status << " " << reply;
            const auto events = session_events(reader, sid);

            // The turn's end, as the command, the store and the page see it.
            if (want.turn_status == "completed") {
                EXPECT_EQ(status, 200) << reply;
            } else {
                EXPECT_EQ(status, 400);
                EXPECT_EQ(reply.value("error", ""), "provider error: " + *want.error);
                EXPECT_EQ((*last_of(events, "turn_failed"))["error"], *want.error);
            }
            EXPECT_EQ(store_text(app, "SELECT status FROM turns WHERE thread_id = ?", {thread}),
                      want.turn_status);

            // The stored answer.
            json answer, thinking;
            for (const auto& item : items_of(app, session)) {
                if (item["role"] != "assistant") continue;
                if (item["kind"] == "message") answer = item;
                if (item["kind"] == "reasoning_summary") thinking = item;
            }
            ASSERT_TRUE(answer.is_object());
            const json content = json::parse(answer["content_json"].get<std::string>());
            EXPECT_EQ(answer["status"], want.item_status);
            EXPECT_EQ(content.value("text", ""), want.text);
            EXPECT_EQ(content.contains("stop_reason") ? std::optional<std::string>(content["stop_reason"]) : std::nullopt,
                      want.stop_reason);
            EXPECT_EQ(content.contains("error") ? std::optional<std::string>(content["error"]) : std::nullopt, want.error);
            if (want.thinking) {
                ASSERT_TRUE(thinking.is_object());
                EXPECT_EQ(json::parse(thinking["content_json"].get<std::string>())["text"], *want.thinking);
            } else {
                EXPECT_TRUE(thinking.is_null()) << thinking;
            }

            // What the page received: the streamed text of the last attempt, the call's end and why.
            std::string streamed;
            for (const auto& e : events) {
                if (e["type"] == "turn_retrying") streamed.clear();
                if (e["type"] == "text_delta") streamed += e["text"].get<std::string>();
            }
            EXPECT_EQ(streamed, want.text);
            const auto retrying = last_of(events, "turn_retrying");
            EXPECT_EQ(retrying.has_value(), want.retried);
            if (retrying && anthropic) {
                EXPECT_EQ((*retrying)["error"], "overloaded_error: Overloaded");
            }
            // No HTTP status that never happened is named anywhere.
            for (const auto& e : events) EXPECT_EQ(e.dump().find("(500)"), std::string::npos) << e;
            if (want.turn_status == "completed") {
                const auto done = last_of(events, "model_call_completed");
                ASSERT_TRUE(done.has_value());
                EXPECT_EQ((*done)["finish_reason"], want.stop_reason ? json(*want.stop_reason) : json("stop"));
            }
            if (want.usage) {
                EXPECT_EQ(store_text(app,
                                     "SELECT m.input_tokens || '/' || m.output_tokens FROM model_calls m JOIN agent_runs r "
                                     "ON r.id = m.run_id JOIN turns t ON t.id = r.turn_id WHERE t.thread_id = ?",
                                     {thread}),
                          *want.usage);
                EXPECT_EQ(store_text(app,
                                     "SELECT CAST(COALESCE(json_extract(e.payload_json, '$.usage_estimated'), 0) AS TEXT) FROM run_events "
                                     "e JOIN agent_runs r ON r.id = e.run_id JOIN turns t ON t.id = r.turn_id WHERE "
                                     "t.thread_id = ? AND e.event_type = 'model.completed'",
                                     {thread}),
                          want.usage_estimated ? "1" : "0");
            }
        }
    }
    app.stop();
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
