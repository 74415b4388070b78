// Capability probes through the real binary over the bridge, against the kestrune-fake-provider
// program speaking both protocols: the judging of scripted answers, the time limits (after which
// no connection to the server is left open), the samples as each protocol carries them, the run
// rows, the verdicts and the configuration fingerprint.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "send_message_e2e_support.hpp"
#include "support/eventually.hpp"
#include "support/proc_stat.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

// target() saves this as the provider's API key, and the masking test plants it in a 401 answer
// and then looks for the exact string in the reply, the row and the store. It has no % or _ in it,
// so a LIKE pattern built from it matches it literally.
constexpr const char* kProbeKey = "sk-probe-secret-0123456789abcdef";
// 0.9 rounded to single precision and widened back to double. The tests compare confidence with
// plain equality, so writing 0.9 here would make them fail.
constexpr double kProbeConfidence = 0.8999999761581421;

// --- scripted answers ---------------------------------------------------------------------------

json oa_complete(const std::string& text) {
    // The extra braces around the choice make "choices" an array of one object; with one pair
    // fewer nlohmann would read the pairs as the object itself. The counts 7 and 4 are checked
    // again in the run row and in its tokens_per_second.
    return {{"method", "POST"},
            {"path", "/v1/chat/completions"},
            {"body",
             {{"id", "c"},
              {"object", "chat.completion"},
              {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}},
                            {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 4}}}}}};
}

json oa_stream(json events) {
    return {{"method", "POST"}, {"path", "/v1/chat/completions"}, {"events", std::move(events)}};
}

// A null finish marks a chunk that does not end the answer; the closing chunk is written as an
// empty delta with a reason such as "stop" or "tool_calls".
json oa_event(const json& delta, const json& finish = nullptr) {
    return {{"data", chunk_data(delta, finish)}};
}

json an_complete(const std::string& text) {
    // Same counts as oa_complete, in the Messages wording. Here too the inner braces make
    // "content" an array holding a single text block.
    return {{"method", "POST"},
            {"path", "/v1/messages"},
            {"body",
             {{"id", "m"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", {{{"type", "text"}, {"text", text}}}},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 7}, {"output_tokens", 4}}}}}};
}

json an_event(const std::string& type, json data) {
    // The type goes out twice, as the event name and inside the data, so data is taken by value
    // and completed here before it is moved into the event.
    data["type"] = type;
    return {{"event", type}, {"data", std::move(data)}};
}

// A Messages stream: start, the given deltas, and (unless cut) the stop reason and the stop.
json an_stream(const std::vector<json>& deltas, const std::optional<std::string>& stop_reason) {
    // message_start takes position 0, so the deltas start at position 1: with two deltas the
    // second one is events[2], which the time limit test relies on when it delays that event.
    json events = json::array({an_event("message_start", {{"message", {{"usage", {{"input_tokens", 6}}}}}})});
    for (const auto& d : deltas) events.push_back(an_event("content_block_delta", {{"index", 0}, {"delta", d}}));
    // Without a stop reason both closing events are left out, so the stream just ends after the
    // last delta. That is how the "ended early" case is made; an empty delta list with a reason
    // gives a stream that stops without any content.
    if (stop_reason) {
        events.push_back(
            an_event("message_delta", {{"delta", {{"stop_reason", *stop_reason}}}, {"usage", {{"output_tokens", 3}}}}));
        events.push_back(an_event("message_stop", json::object()));
    }
    return {{"method", "POST"}, {"path", "/v1/messages"}, {"events", events}};
}

json an_text(const std::string& text) {
    return {{"type", "text_delta"}, {"text", text}};
}

// --- the app side -----------------------------------------------------------------------------

struct Target {
    // Ids as the app handed them out. model_id is what probes and listings ask for; provider_id is
    // needed to find the provider's stored values for the fingerprint and to edit its row in the
    // store.
    std::string provider_id;
    std::string model_id;
};

std::pair<int, json> probe(const AppProcess& app, const std::string& model_id, json extra = json::object()) {
    // Members of extra are laid over the model id, so a test adds "profile" or "artifactId" as
    // needed. With neither, the command runs the text profile alone, which the verdict test
    // depends on.
    json args = {{"modelId", model_id}};
    args.update(extra);
    return call(app, "probe_model_capabilities", args);
}

// The model's run rows, oldest first.
json rows_of(const AppProcess& app, const std::string& model_id) {
    auto [status, runs] = call(app, "list_model_tests", {{"modelId", model_id}, {"limit", 500}});
    // Helpers that return a value can use only EXPECT here: the ASSERT macros leave the function
    // with a bare return, which does not compile in a non-void function.
    EXPECT_EQ(status, 200) << runs;
    std::vector<json> out(runs.begin(), runs.end());
    // Position in the result stands for time: the ids are compared as text, and the tests take
    // rows[i] as the i-th probe and back() as the latest. A change to ids that do not sort by
    // creation would break those checks.
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
        return a["id"].get<std::string>() < b["id"].get<std::string>();
    });
    return json(out);
}

json verdict_of(const json& list, const std::string& capability) {
    // Listings spell a capability with an underscore ("text_generate"), while set_model_capability
    // and the profile list use a dot ("text.generate"). A dotted name passed here finds nothing.
    for (const auto& v : list) {
        if (v["capability"] == capability) return v;
    }
    // Null means no verdict. Indexing the returned temporary then yields null members, so a
    // comparison fails instead of crashing; a const copy has no such conversion and needs the
    // is_object check first.
    return nullptr;
}

json capabilities_of(const AppProcess& app, const std::string& model_id) {
    auto [status, list] = call(app, "list_model_capabilities", {{"modelId", model_id}});
    EXPECT_EQ(status, 200) << list;
    return list;
}

// Runs `sql` against the binary's store (outside the app's own checks, as a damaged or hand-edited
// store would be).
void store_exec(const AppProcess& app, const std::string& sql) {
    sqlite3* db = nullptr;
    // This ASSERT leaves only store_exec, not the test that called it, so the caller carries on
    // with an unchanged store after recording the failure.
    ASSERT_EQ(sqlite3_open((app.data_root() / "kestrune.sqlite3").c_str(), &db), SQLITE_OK);
    // The app is running and has the same file in use, so a lock it holds is waited out for up to
    // five seconds rather than failing the statement at once.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::string write_sample(const AppProcess& app, const std::string& name, const std::string& bytes) {
    const auto dir = app.root() / "samples";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the path is returned. Binary mode keeps line-ending bytes in the samples untouched.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
}

json ingest(const AppProcess& app, const std::string& path) {
    auto [status, artifact] = call(app, "ingest_artifact", {{"input", {{"path", path}}}});
    EXPECT_EQ(status, 200) << artifact;
    return artifact;
}

// A PNG signature and header of a 1x1 image: enough for the ingest checks.
std::string png_bytes(std::size_t padding = 0) {
    // The lengths are passed explicitly because the literals contain zero bytes, at which a plain
    // string conversion would stop. The header length 0x0d is 13: four bytes of width, four of
    // height and the five zeros, which makes 8 + 8 + 8 + 5 = 29 bytes in all.
    std::string s = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\0\x01\0\0\0\x01", 8) + std::string(5, '\0');
    // Padding only adds size: the signature and header stay as they are, so a file of several MiB
    // is still recognised as image/png.
    return s + std::string(padding, '\0');
}

// A canonical WAV header announcing two seconds of 8000-byte-per-second audio, then the data.
std::string wav_bytes() {
    // Lowest byte first whatever the host's byte order. For 36 + 16000 = 16036 = 0x3EA4 the bytes
    // are A4 3E 00 00.
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    };
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of the data
    // chunk's header and 16000 of samples. One channel of one-byte samples at 8000 per second
    // gives 16000 / 8000 = 2 seconds, so the three values must change together.
    std::string s = "RIFF" + le32(36 + 16000) + "WAVEfmt " + le32(16) + std::string("\x01\0\x01\0", 4) + le32(8000) +
                    le32(8000) + std::string("\x01\0\x08\0", 4) + "data" + le32(16000);
    // Eight-bit WAV samples are unsigned, so 0x80 is the middle of the range: silence.
    return s + std::string(16000, '\x80');
}

// Gives each test its own fake provider and its own app process with a separate store. A test
// makes targets, installs a script with swap(), probes through the app, and then reads the rows
// and verdicts from the app and the requests from the fake's log, so both sides of a probe are
// checked.
class ProbeE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake starts with an empty script, so a test must call swap() before a probe that is
        // meant to be answered. A failed ASSERT in SetUp keeps the test body from running, so the
        // bodies use fake_raw and app without checking them.
        auto started_fake = test::FakeProviderProcess::start(json::array());
        ASSERT_TRUE(started_fake) << started_fake.error().full_text();
        fake_raw = std::move(*started_fake);
        auto started = AppProcess::start();
        ASSERT_TRUE(started) << started.error().full_text();
        app = std::move(*started);
    }

    // Changes the answers while the app keeps running, so verdicts and rows build up over several
    // scripts. The tests rely on a scripted exchange answering repeated requests, and on the
    // request log carrying on across swaps. The result says whether the fake took the script;
    // callers assert it.
    bool swap(const json& script) const {
        auto answer = test::http_request(fake_raw->port(), "POST", "/__script",
                                         {{"Content-Type", "application/json"}}, script.dump());
        return answer.status == 200;
    }
    std::string base_url() const { return fake_raw->base_url(); }
    std::vector<json> requests(const std::string& path) const {
        // The log is read anew on each call and holds the requests since the test began, so
        // indexes and sizes are cumulative, not per probe.
        std::vector<json> out;
        std::ifstream in(fake_raw->log_path());
        for (std::string line; std::getline(in, line);) {
            // Exceptions are off: a line that does not parse, such as one still being written,
            // becomes a discarded value, fails is_object and is skipped.
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("path", "") == path) out.push_back(j);
        }
        return out;
    }
    // Makes a provider with one model, both named after `name`: "judge-oa" gives the model key
    // "judge-oa-model", which the request check expects. timeout_ms is the provider's limit and
    // bounds the probes, so the time limit test passes a small one.
    Target target(const std::string& protocol, const std::string& name, int timeout_ms = 10000) {
        const json provider = make_provider(*app, {{"name", name},
                                                   {"protocol", protocol},
                                                   {"base_url", base_url()},
                                                   {"api_key", kProbeKey},
                                                   {"timeout_ms", timeout_ms}});
        // The endpoint mode has to go with the protocol: messages for anthropic, chat_completions
        // for any other value.
        const json model = make_model(*app, provider, name + "-model", name + " model",
                                      protocol == "anthropic" ? "messages" : "chat_completions");
        return {id_of(provider), id_of(model)};
    }

    // Members are destroyed in reverse order, so the app goes first and the fake provider outlives
    // it.
    std::unique_ptr<test::FakeProviderProcess> fake_raw;
    std::unique_ptr<AppProcess> app;
};

TEST_F(ProbeE2eTest, ListsTheSixProfilesInOrder) {
    // invoke gives the body as raw text, which lets the test fix the order of keys and profiles
    // byte for byte; a parsed comparison would lose the key order. The media limit of 2097152
    // bytes is 2 * 1024 * 1024.
    auto reply = app->invoke("list_model_probe_profiles", "{}");
    ASSERT_TRUE(reply) << reply.error().full_text();
    ASSERT_EQ(reply->status, 200) << reply->body;
    // Keys in byte order, profiles in their fixed order.
    EXPECT_EQ(reply->body,
              R"([{"capability":"text.generate","max_sample_bytes":0,"profile":"text","requires_media":false},)"
              R"({"capability":"streaming","max_sample_bytes":0,"profile":"streaming","requires_media":false},)"
              R"({"capability":"tool.call","max_sample_bytes":0,"profile":"tool_call","requires_media":false},)"
              R"({"capability":"json.schema","max_sample_bytes":0,"profile":"json_schema","requires_media":false},)"
              R"({"capability":"vision.input","max_sample_bytes":2097152,"profile":"vision","requires_media":true},)"
              R"({"capability":"audio.input","max_sample_bytes":2097152,"profile":"audio","requires_media":true}])");
}

TEST_F(ProbeE2eTest, ScriptedAnswersPassAndFailEachJudgingRule) {
    struct Case {
        std::string protocol;
        std::string profile;
        json exchange;
        // Compared as a prefix, because some messages go on with the JSON parser's own text.
        std::string error;  // empty: the probe passes
        // Name of the verdict as the reply spells it; left empty for the failing cases, which do
        // not read it.
        std::string capability;
    };
    // The end marker is a bare string, not a JSON chunk, so it is not built with oa_event.
    const json oa_done = {{"data", "[DONE]"}};
    // "arguments" is a string that holds JSON, as the chat protocol sends it, not a nested object.
    const json oa_tool = {{"index", 0},
                          {"id", "call_1"},
                          {"type", "function"},
                          {"function", {{"name", "kestrune_probe"}, {"arguments", R"({"ok":true})"}}}};
    // The rules in brief: the text may be anything but blank, a Markdown fence around the JSON is
    // accepted, ok must be the boolean true and not "true", reasoning alone counts as streaming,
    // and a tool-call stop reason is enough without a call in the stream. Order matters within a
    // protocol, since rows and requests are matched by position and the prompt check picks OpenAI
    // cases 0, 2, 6 and 8.
    const std::vector<Case> cases = {
        {"openai", "text", oa_complete("Something else entirely."), "", "text_generate"},
        {"openai", "text", oa_complete(" \n\t "), "probe provider returned an empty response", ""},
        {"openai", "json_schema", oa_complete("```json\n{\"ok\":true}\n```"), "", "json_schema"},
        {"openai", "json_schema", oa_complete(R"({"ok":"true"})"), "probe JSON Schema response did not contain ok=true",
         ""},
        {"openai", "json_schema", oa_complete("[true]"), "probe JSON Schema response did not contain ok=true", ""},
        {"openai", "json_schema", oa_complete(""), "probe JSON Schema response is invalid: ", ""},
        {"openai", "streaming",
         oa_stream({oa_event({{"reasoning", "thinking only"}}), oa_event(json::object(), "stop"), oa_done}), "",
         "streaming"},
        {"openai", "streaming", oa_stream({oa_event({{"content", "cut off"}})}), "the provider's stream ended early", ""},
        {"openai", "tool_call", oa_stream({oa_event(json::object(), "tool_calls"), oa_done}), "", "tool_call"},
        {"openai", "tool_call",
         oa_stream({oa_event({{"tool_calls", json::array({oa_tool})}}), oa_event(json::object(), "tool_calls"), oa_done}),
         "", "tool_call"},
        {"openai", "tool_call", oa_stream({oa_event({{"content", "prose"}}), oa_event(json::object(), "stop"), oa_done}),
         "probe provider did not produce a tool call", ""},
        {"anthropic", "text", an_complete("hello"), "", "text_generate"},
        {"anthropic", "json_schema", an_complete("```\n{\"ok\":true}\n```"), "", "json_schema"},
        {"anthropic", "streaming", an_stream({{{"type", "thinking_delta"}, {"thinking", "hm"}}}, "end_turn"), "",
         "streaming"},
        {"anthropic", "streaming", an_stream({an_text("no end")}, std::nullopt), "the provider's stream ended early",
         ""},
        {"anthropic", "tool_call", an_stream({}, "tool_use"), "", "tool_call"},
        {"anthropic", "tool_call", an_stream({an_text("prose")}, "end_turn"), "probe provider did not produce a tool call",
         ""},
    };
    const Target oa = target("openai", "judge-oa");
    const Target an = target("anthropic", "judge-an");
    // Each model's cases in the order they were probed, to be matched with its rows and requests
    // later. The pointers stay valid because cases is const and outlives the map.
    std::map<std::string, std::vector<const Case*>> by_model;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol + " " + c.profile + " " + c.exchange.dump().substr(0, 160));
        const Target& t = c.protocol == "openai" ? oa : an;
        // Recorded before the probe runs, so a failing case takes its place in the list too;
        // failures leave a row and a request just as passes do.
        by_model[t.model_id].push_back(&c);
        ASSERT_TRUE(swap(json::array({c.exchange})));
        auto [status, reply] = probe(*app, t.model_id, {{"profile", c.profile}});
        if (c.error.empty()) {
            ASSERT_EQ(status, 200) << reply;
            const json v = verdict_of(reply, c.capability);
            ASSERT_TRUE(v.is_object()) << reply;
            EXPECT_EQ(v["support_level"], "supported");
            EXPECT_EQ(v["source"], "probe");
            EXPECT_EQ(v["confidence"], kProbeConfidence);
        } else {
            ASSERT_EQ(status, 400) << reply;
            // rfind with position 0 looks for a match only at the start, so a result of 0 means
            // "begins with". The reply puts the command's prefix and the profile before the cause.
            EXPECT_EQ(reply["error"].get<std::string>().rfind("model probe failed: " + c.profile + ": " + c.error, 0), 0u)
                << reply;
        }
    }
    // One row per probe, in order, with what each probe ended with.
    for (const auto& [model_id, list] : by_model) {
        const json rows = rows_of(*app, model_id);
        // Fatal, because the loop below indexes the rows by the position in the list.
        ASSERT_EQ(rows.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Case& c = *list[i];
            const json& row = rows[i];
            SCOPED_TRACE(row.dump());
            EXPECT_EQ(row["test_kind"], "probe:" + c.profile);
            // A SHA-256 digest written in hex: 32 bytes, two digits each.
            EXPECT_EQ(row["config_fingerprint"].get<std::string>().size(), 64u);
            EXPECT_TRUE(row["raw_response_json"].is_null());
            EXPECT_EQ(row["stale"], false);
            EXPECT_EQ(row["cancel_requested"], false);
            EXPECT_TRUE(row["completed_at_ms"].get<int64_t>() >= row["started_at_ms"].get<int64_t>());
            if (c.error.empty()) {
                EXPECT_EQ(row["status"], "success");
                EXPECT_TRUE(row["error_kind"].is_null());
                EXPECT_TRUE(row["error_message"].is_null());
                // A passing probe reports one time for both, the streamed profiles included, so
                // first_token_ms is no separate measurement here.
                EXPECT_EQ(row["first_token_ms"], row["total_ms"]);
                EXPECT_TRUE(row["output_sample"].is_string());
            } else {
                EXPECT_EQ(row["status"], "failed");
                EXPECT_EQ(row["error_kind"], "probe");
                // The row keeps the bare cause, without the "model probe failed" prefix that the
                // reply adds.
                EXPECT_EQ(row["error_message"].get<std::string>().rfind(c.error, 0), 0u);
                // A failed probe stores no measurement at all, even where the provider's answer
                // did carry token counts, as the blank text answer does.
                for (const char* key : {"first_token_ms", "total_ms", "tokens_per_second", "input_tokens",
                                        "output_tokens", "output_sample"}) {
                    EXPECT_TRUE(row[key].is_null()) << key;
                }
            }
        }
    }
    // A completed answer's counts: 4 output tokens over the elapsed time.
    const json first = rows_of(*app, oa.model_id)[0];
    EXPECT_EQ(first["output_sample"], "Something else entirely.");
    EXPECT_EQ(first["input_tokens"], 7);
    EXPECT_EQ(first["output_tokens"], 4);
    // The floor of one millisecond avoids a division by zero when total_ms is 0: 4 tokens then
    // give 4 / 0.001 = 4000 per second, while 500 ms would give 8.
    const double seconds = std::max(first["total_ms"].get<double>() / 1000.0, 0.001);
    EXPECT_DOUBLE_EQ(first["tokens_per_second"].get<double>(), 4 / seconds);

    // What the requests carried: the exact prompt, 64 output tokens, the probe tool only for
    // tool_call, streaming only for the streamed profiles, no system prompt.
    const auto sent = requests("/v1/chat/completions");
    // One request per probe, failures included: a retry would make the sizes differ and shift the
    // pairing by index below.
    ASSERT_EQ(sent.size(), by_model[oa.model_id].size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Case& c = *by_model[oa.model_id][i];
        const json& body = sent[i]["body"];
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(body["model"], "judge-oa-model");
        // Either name for the limit is accepted. If both are missing the value is null, which does
        // not equal 64, so the check fails.
        EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", json())), 64);
        // An absent "stream" counts as false, so the plain profiles may leave it out. tool_call is
        // streamed as well.
        EXPECT_EQ(body.value("stream", false), c.profile == "streaming" || c.profile == "tool_call");
        ASSERT_EQ(body["messages"].size(), 1u);
        EXPECT_EQ(body["messages"][0]["role"], "user");
        EXPECT_FALSE(body.contains("temperature"));
        EXPECT_FALSE(body.contains("reasoning_effort"));
        EXPECT_EQ(body.contains("tools"), c.profile == "tool_call");
        if (c.profile == "tool_call") {
            ASSERT_EQ(body["tools"].size(), 1u);
            const json& fn = body["tools"][0]["function"];
            EXPECT_EQ(fn["name"], "kestrune_probe");
            EXPECT_EQ(fn["description"], "A no-op capability probe tool.");
            // Parsed before comparing, so the order of keys in the schema does not matter.
            EXPECT_EQ(fn["parameters"], json::parse(R"({"type":"object","properties":{"ok":{"type":"boolean"}},)"
                                                    R"("required":["ok"],"additionalProperties":false})"));
        }
    }
    // Positions in the OpenAI cases: 0 is text, 2 json_schema, 6 streaming and 8 tool_call.
    // Inserting a case before one of them means adjusting these numbers.
    const std::string prompts = json::array({sent[0]["body"]["messages"][0]["content"],
                                             sent[2]["body"]["messages"][0]["content"],
                                             sent[6]["body"]["messages"][0]["content"],
                                             sent[8]["body"]["messages"][0]["content"]})
                                    .dump();
    // The prompts are searched for in dumped JSON, where quotes appear escaped, hence the
    // backslash written before each inner quote.
    for (const char* prompt : {"Reply with exactly KESTRUNE_PROBE_OK.", "Return the JSON object {\\\"ok\\\":true} and no markdown.",
                               "Stream the short response KESTRUNE_STREAM_OK.",
                               "Call the kestrune_probe tool with {\\\"ok\\\":true}; do not answer with prose."}) {
        EXPECT_NE(prompts.find(prompt), std::string::npos) << prompt << " in " << prompts;
    }
    const auto an_sent = requests("/v1/messages");
    // Without this an empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(an_sent.empty());
    for (const auto& r : an_sent) {
        EXPECT_EQ(r["body"]["max_tokens"], 64);
        EXPECT_FALSE(r["body"].contains("system"));
    }
}

TEST_F(ProbeE2eTest, VerdictsRevisionsAndFingerprint) {
    const Target t = target("openai", "verdicts");
    // An earlier user verdict that the probe overturns.
    auto [ss, set] = call(*app, "set_model_capability",
                          {{"modelId", t.model_id}, {"capability", "text.generate"}, {"supportLevel", "unsupported"}});
    ASSERT_EQ(ss, 200) << set;
    // A second user verdict for a capability that this test does not probe; it must come through
    // the text probes unchanged.
    auto [vs, vision] = call(*app, "set_model_capability",
                             {{"modelId", t.model_id}, {"capability", "vision.input"}, {"supportLevel", "unsupported"}});
    ASSERT_EQ(vs, 200) << vision;
    const json declared = capabilities_of(*app, t.model_id);
    // Starting point for the revision checks: the failed probe must not move it, and each passing
    // one must raise it by one.
    const int64_t revision = verdict_of(declared, "text_generate")["revision"].get<int64_t>();

    // A failed probe leaves every verdict as it was.
    ASSERT_TRUE(swap(json::array({oa_complete("")})));
    // No profile is named, and the error below shows that the text profile ran.
    auto [fs, failed] = probe(*app, t.model_id);
    ASSERT_EQ(fs, 400) << failed;
    EXPECT_EQ(failed["error"], "model probe failed: text: probe provider returned an empty response");
    const json before = capabilities_of(*app, t.model_id);
    EXPECT_EQ(before, declared);
    EXPECT_EQ(verdict_of(before, "text_generate")["support_level"], "unsupported");

    // This script stays in place to the end of the test and answers the later probes too.
    ASSERT_TRUE(swap(json::array({oa_complete("ok")})));
    auto [ps, passed] = probe(*app, t.model_id);
    ASSERT_EQ(ps, 200) << passed;
    // The reply is the whole list, the untouched user verdict included.
    EXPECT_EQ(passed, capabilities_of(*app, t.model_id));
    const json text = verdict_of(passed, "text_generate");
    EXPECT_EQ(text["support_level"], "supported");
    EXPECT_EQ(text["source"], "probe");
    EXPECT_EQ(text["confidence"], kProbeConfidence);
    EXPECT_EQ(text["revision"], revision + 1);
    EXPECT_EQ(verdict_of(passed, "vision_input")["support_level"], "unsupported");
    EXPECT_EQ(verdict_of(passed, "vision_input")["source"], "user_declared");
    auto [ps2, again] = probe(*app, t.model_id);
    ASSERT_EQ(ps2, 200) << again;
    // A repeated pass writes the verdict again although nothing in it changes, so the revision
    // still goes up.
    EXPECT_EQ(verdict_of(again, "text_generate")["revision"], revision + 2);

    // The fingerprint, computed here from the seven values as stored.
    auto fingerprint_now = [&] {
        auto [ls, providers] = call(*app, "list_providers", json::object());
        auto [ms, models] = call(*app, "list_models", {{"providerId", t.provider_id}});
        EXPECT_EQ(ls, 200);
        EXPECT_EQ(ms, 200);
        // Both stay null if the id is not listed; the document then holds nulls and the digest
        // does not match, so a failed lookup shows up as a wrong fingerprint.
        json p, m;
        for (const auto& x : providers) {
            if (x["id"] == t.provider_id) p = x;
        }
        for (const auto& x : models) {
            if (x["id"] == t.model_id) m = x;
        }
        // nlohmann keeps object keys sorted, so the dump is the same whatever order they are
        // written in here. The key names, the compact form and a null for an unset value are part
        // of what is hashed; the model's request headers are not.
        const json doc = {{"base_url", p["base_url"]},
                          {"endpoint_mode", m["endpoint_mode"]},
                          {"endpoint_path", m["endpoint_path"]},
                          {"headers", p["default_headers_json"]},
                          {"model_key", m["model_key"]},
                          {"overrides", m["request_overrides_json"]},
                          {"protocol", p["protocol"]}};
        return core::sha256_hex(doc.dump());
    };
    json rows = rows_of(*app, t.model_id);
    // One failed probe and two passing ones; the failure is rows[0], so the two passes are rows[1]
    // and rows[2].
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["config_fingerprint"], rows[2]["config_fingerprint"]);
    EXPECT_EQ(rows[2]["config_fingerprint"], fingerprint_now());

    auto [hs, headers] = call(*app, "update_model",
                              {{"input", {{"id", t.model_id}, {"request_headers_json", R"({"x-probe":"1"})"}}}});
    ASSERT_EQ(hs, 200) << headers;
    ASSERT_EQ(probe(*app, t.model_id).first, 200);
    rows = rows_of(*app, t.model_id);
    // Request headers are outside the seven hashed values, so the fingerprint stays put even
    // though the request itself changes.
    EXPECT_EQ(rows[3]["config_fingerprint"], rows[2]["config_fingerprint"]);
    // The model's request headers reach the request.
    EXPECT_EQ(requests("/v1/chat/completions").back()["headers"].value("x-probe", ""), "1");

    auto [os, overrides] = call(*app, "update_model",
                                {{"input", {{"id", t.model_id}, {"request_overrides_json", R"({"top_p":0.5})"}}}});
    ASSERT_EQ(os, 200) << overrides;
    ASSERT_EQ(probe(*app, t.model_id).first, 200);
    rows = rows_of(*app, t.model_id);
    ASSERT_EQ(rows.size(), 5u);
    // The overrides are among the hashed values, so this edit must change the fingerprint, in
    // contrast to the header edit before it.
    EXPECT_NE(rows[4]["config_fingerprint"], rows[3]["config_fingerprint"]);
    EXPECT_EQ(rows[4]["config_fingerprint"], fingerprint_now());
    EXPECT_EQ(requests("/v1/chat/completions").back()["body"]["top_p"], 0.5);

    // Probes leave the model's health alone.
    auto [hs2, health] = call(*app, "get_model_health", {{"modelId", t.model_id}});
    ASSERT_EQ(hs2, 200);
    // By now one probe has failed and four have passed, and there is still no health entry for the
    // model.
    EXPECT_TRUE(health.is_null()) << health;
}

TEST_F(ProbeE2eTest, TimeLimitsStopTheCallAndLeaveNoConnection) {
    struct Case {
        std::string protocol;
        std::string profile;
        json exchange;
        std::string error;
    };
    // The first chunk comes at once and the second is held back for 8 seconds, so the stream opens
    // and the limit runs out during reading.
    const json oa_slow_stream =
        oa_stream({oa_event({{"content", "a"}}), {{"data", chunk_data({{"content", "b"}})}, {"delay_ms", 8000}}});
    json an_slow_stream = an_stream({an_text("a"), an_text("b")}, "end_turn");
    // Position 2 is the second text delta, after message_start and the first one, so this stalls
    // in the middle like the OpenAI stream.
    an_slow_stream["events"][2]["delay_ms"] = 8000;
    std::vector<Case> cases;
    for (const std::string protocol : {"openai", "anthropic"}) {
        const bool oa = protocol == "openai";
        json silent = oa ? oa_complete("late") : an_complete("late");
        // The delay sits on the whole exchange, so nothing arrives in time: the text probe times
        // out as a whole, and the streaming probe while still opening.
        silent["delay_ms"] = 8000;
        cases.push_back({protocol, "text", silent, "probe text timed out"});
        cases.push_back({protocol, "streaming", silent, "probe streaming timed out while opening stream"});
        cases.push_back(
            {protocol, "streaming", oa ? oa_slow_stream : an_slow_stream, "probe streaming timed out while reading stream"});
    }
    // 400 ms against a server delay of 8000 ms. The bound of 7000 ms below leaves a slow machine
    // plenty of room and still shows that the command did not wait for the answer.
    const Target oa = target("openai", "slow-oa", 400);
    const Target an = target("anthropic", "slow-an", 400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol + " " + c.error);
        ASSERT_TRUE(swap(json::array({c.exchange})));
        const Target& t = c.protocol == "openai" ? oa : an;
        const auto started = std::chrono::steady_clock::now();
        auto [status, reply] = probe(*app, t.model_id, {{"profile", c.profile}});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(status, 400) << reply;
        EXPECT_EQ(reply["error"], "model probe failed: " + c.profile + ": " + c.error);
        // The server would have answered after 8 s: the command did not wait for it.
        EXPECT_LT(took, std::chrono::milliseconds(7000));
        // The reply comes when the limit runs out; the stream's reader closes its socket a moment
        // later, and long before the server would answer.
        EXPECT_TRUE(test::eventually([&] { return test::open_tcp_connections(app->pid(), fake_raw->port()) == 0; },
                                     std::chrono::seconds(4)))
            << test::open_tcp_connections(app->pid(), fake_raw->port()) << " connections still open";
        const json rows = rows_of(*app, t.model_id);
        ASSERT_FALSE(rows.empty());
        // The two targets are shared by the cases, so rows pile up and the last one belongs to the
        // probe just made.
        EXPECT_EQ(rows.back()["status"], "failed");
        EXPECT_EQ(rows.back()["error_message"], c.error);
    }
}

TEST_F(ProbeE2eTest, SamplesInEachProtocolsOwnForm) {
    const Target oa = target("openai", "media-oa");
    const Target an = target("anthropic", "media-an");
    const std::string png = png_bytes();
    const std::string wav = wav_bytes();
    const json image = ingest(*app, write_sample(*app, "dot.png", png));
    const json audio = ingest(*app, write_sample(*app, "clip.wav", wav));
    ASSERT_EQ(image["mime_type"], "image/png");
    ASSERT_EQ(audio["mime_type"], "audio/wav");
    // One exchange for each protocol's path. Both serve the whole test, so which of them answers
    // depends on the model being probed.
    ASSERT_TRUE(swap(json::array({oa_complete("a dot"), an_complete("a dot")})));

    // No profile and an image: text, then vision, each one row.
    auto [is, with_image] = probe(*app, oa.model_id, {{"artifactId", image["id"]}});
    ASSERT_EQ(is, 200) << with_image;
    EXPECT_EQ(verdict_of(with_image, "vision_input")["support_level"], "supported");
    EXPECT_EQ(verdict_of(with_image, "text_generate")["support_level"], "supported");
    auto sent = requests("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    // The text probe goes out without the sample, even though the command was given one.
    EXPECT_EQ(sent[0]["body"].dump().find("base64"), std::string::npos);
    const json image_part = sent[1]["body"]["messages"][0]["content"];
    ASSERT_EQ(image_part.size(), 2u) << image_part;
    EXPECT_EQ(image_part[0]["text"], "Describe the attached sample in one short sentence.");
    // An image travels as a data URI with its MIME type, while the audio further down is bare
    // base64 with the format named beside it.
    EXPECT_EQ(image_part[1]["image_url"]["url"], "data:image/png;base64," + core::base64_encode(png));

    // No profile and audio: text, then audio.
    auto [as, with_audio] = probe(*app, oa.model_id, {{"artifactId", audio["id"]}});
    ASSERT_EQ(as, 200) << with_audio;
    EXPECT_EQ(verdict_of(with_audio, "audio_input")["support_level"], "supported");
    sent = requests("/v1/chat/completions");
    // Two requests from the image probe and two from this one; the audio request is the last, at
    // index 3.
    ASSERT_EQ(sent.size(), 4u);
    const json audio_part = sent[3]["body"]["messages"][0]["content"];
    ASSERT_EQ(audio_part.size(), 2u) << audio_part;
    EXPECT_EQ(audio_part[0]["text"], "Describe the attached audio sample in one short sentence.");
    EXPECT_EQ(audio_part[1]["input_audio"]["data"], core::base64_encode(wav));
    EXPECT_EQ(audio_part[1]["input_audio"]["format"], "wav");

    // The vision profile sends whatever sample it is given, with its own prompt.
    auto [vs, vision_audio] = probe(*app, oa.model_id, {{"artifactId", audio["id"]}, {"profile", "vision"}});
    ASSERT_EQ(vs, 200) << vision_audio;
    sent = requests("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4]["body"]["messages"][0]["content"][0]["text"], "Describe the attached sample in one short sentence.");
    // The sample's own type decides the form of the part, not the profile: a WAV sent under vision
    // is still an input_audio part.
    EXPECT_EQ(sent[4]["body"]["messages"][0]["content"][1]["type"], "input_audio");
    const json oa_rows = rows_of(*app, oa.model_id);
    std::vector<std::string> kinds;
    for (const auto& r : oa_rows) kinds.push_back(r["test_kind"]);
    // The parentheses around the vector keep the commas in its braces from splitting the macro's
    // arguments.
    EXPECT_EQ(kinds, (std::vector<std::string>{"probe:text", "probe:vision", "probe:text", "probe:audio", "probe:vision"}));

    // Anthropic: the image as a base64 source; audio fails with the client's own text, after the
    // text probe passed, so the reply is the list and the row tells of the failure.
    auto [ais, an_image] = probe(*app, an.model_id, {{"artifactId", image["id"]}, {"profile", "vision"}});
    ASSERT_EQ(ais, 200) << an_image;
    auto an_sent = requests("/v1/messages");
    ASSERT_EQ(an_sent.size(), 1u);
    const json an_part = an_sent[0]["body"]["messages"][0]["content"];
    json image_block;
    // The image block is picked by its type, so the test does not depend on whether the prompt
    // comes before or after it.
    for (const auto& part : an_part) {
        if (part["type"] == "image") image_block = part;
    }
    ASSERT_TRUE(image_block.is_object()) << an_part;
    EXPECT_EQ(image_block["source"],
              (json{{"type", "base64"}, {"media_type", "image/png"}, {"data", core::base64_encode(png)}}));
    auto [aas, an_audio] = probe(*app, an.model_id, {{"artifactId", audio["id"]}});
    ASSERT_EQ(aas, 200) << an_audio;
    // A failed probe records no verdict, not even "unsupported": the capability is simply missing
    // from the list.
    EXPECT_TRUE(verdict_of(an_audio, "audio_input").is_null()) << an_audio;
    const json an_rows = rows_of(*app, an.model_id);
    // The vision probe left the first row; the text and audio profiles of the second command left
    // the other two.
    ASSERT_EQ(an_rows.size(), 3u);
    EXPECT_EQ(an_rows[1]["test_kind"], "probe:text");
    EXPECT_EQ(an_rows[1]["status"], "success");
    EXPECT_EQ(an_rows[2]["test_kind"], "probe:audio");
    EXPECT_EQ(an_rows[2]["status"], "failed");
    EXPECT_NE(an_rows[2]["error_message"].get<std::string>().find("Anthropic Messages does not accept audio input"),
              std::string::npos)
        << an_rows[2];
    // The refused audio never went out.
    EXPECT_EQ(requests("/v1/messages").size(), 2u);
}

TEST_F(ProbeE2eTest, BadInputEndsTheCommandBeforeAnythingIsWritten) {
    const Target t = target("openai", "bad");
    const json text_file = ingest(*app, write_sample(*app, "notes.txt", "just words"));
    ASSERT_EQ(text_file["mime_type"], "text/plain");
    // 3 MiB of padding plus the 29 header bytes: ingest accepts it, yet it is over the 2 MiB limit
    // for a probe sample.
    const json big = ingest(*app, write_sample(*app, "big.png", png_bytes(3 * 1024 * 1024)));
    ASSERT_EQ(big["mime_type"], "image/png");
    // A good answer is ready, so a request that slipped out would pass and leave a row and a
    // verdict for the final checks to catch.
    ASSERT_TRUE(swap(json::array({oa_complete("unused")})));
    const json declared = capabilities_of(*app, t.model_id);

    struct Case {
        json args;
        std::string error;  // empty: any parser text
    };
    // A well-formed id that belongs to no record, so it gets past the id parser and reaches the
    // lookup, unlike "nope".
    const std::string unknown = "0190a0b0-0000-7000-8000-000000000001";
    // Profile names are matched exactly, case included, and a capability name is not accepted in
    // their place. A given artifact is checked even when the text profile would not send it, and a
    // null artifactId counts as none.
    const std::vector<Case> cases = {
        {{{"modelId", "not-a-uuid"}}, ""},
        {{{"modelId", unknown}}, "model not found"},
        {{{"modelId", t.model_id}, {"profile", "Text"}}, "unknown model probe profile: Text"},
        {{{"modelId", t.model_id}, {"profile", "vision.input"}}, "unknown model probe profile: vision.input"},
        {{{"modelId", t.model_id}, {"artifactId", "nope"}}, ""},
        {{{"modelId", t.model_id}, {"artifactId", unknown}}, "artifact not found"},
        {{{"modelId", t.model_id}, {"artifactId", unknown}, {"profile", "text"}}, "artifact not found"},
        {{{"modelId", t.model_id}, {"artifactId", text_file["id"]}}, "capability probe artifact must be an image or audio file"},
        {{{"modelId", t.model_id}, {"artifactId", text_file["id"]}, {"profile", "text"}},
         "capability probe artifact must be an image or audio file"},
        {{{"modelId", t.model_id}, {"artifactId", big["id"]}}, "probe sample exceeds the 2 MiB safety limit"},
        {{{"modelId", t.model_id}, {"artifactId", big["id"]}, {"profile", "text"}},
         "probe sample exceeds the 2 MiB safety limit"},
        {{{"modelId", t.model_id}, {"profile", "vision"}}, "probe profile vision requires an image/audio Artifact"},
        {{{"modelId", t.model_id}, {"profile", "audio"}, {"artifactId", nullptr}},
         "probe profile audio requires an image/audio Artifact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto [status, reply] = call(*app, "probe_model_capabilities", c.args);
        ASSERT_EQ(status, 400) << reply;
        const std::string error = reply.value("error", "");
        if (c.error.empty()) {
            EXPECT_FALSE(error.empty());
        } else {
            EXPECT_EQ(error, c.error);
        }
    }

    // Broken configuration: overrides that are not JSON, a provider whose credential row is gone,
    // a key missing from the credential file, a provider without a key.
    store_exec(*app, "UPDATE models SET request_overrides_json = '{not json' WHERE id = '" + t.model_id + "'");
    auto [os, overrides] = probe(*app, t.model_id);
    ASSERT_EQ(os, 400);
    EXPECT_EQ(overrides["error"].get<std::string>().rfind("model request overrides are invalid: ", 0), 0u) << overrides;
    // Put back to null, or the broken overrides would remain on the model and could hide the
    // credential errors expected below.
    store_exec(*app, "UPDATE models SET request_overrides_json = NULL WHERE id = '" + t.model_id + "'");

    // Built by hand because target() always stores a key. The lambda runs at once and leaves only
    // the ids.
    const Target keyless = [&] {
        const json provider =
            make_provider(*app, {{"name", "keyless"}, {"base_url", base_url() + "/keyless"}, {"timeout_ms", 1000}});
        const json model = make_model(*app, provider, "k");
        return Target{id_of(provider), id_of(model)};
    }();
    auto [ks, no_key] = probe(*app, keyless.model_id);
    ASSERT_EQ(ks, 400);
    EXPECT_EQ(no_key["error"], "no credential configured");

    std::filesystem::remove(app->data_root() / "credentials.json");
    // The new file is valid JSON with no entries, so the probe meets a missing key rather than an
    // unreadable file. The app is already running, so the test relies on it seeing the new
    // content.
    std::ofstream(app->data_root() / "credentials.json") << R"({"version":1,"entries":{}})";
    auto [ms, missing] = probe(*app, t.model_id);
    ASSERT_EQ(ms, 400);
    EXPECT_EQ(missing["error"],
              "API key is missing from local credential storage — open the model configuration and save the key again");

    // Foreign key checks are off for this connection only, so the provider can point at a
    // credential that does not exist. The credential file is still empty at this point, yet the
    // error expected below is about the row: the row is looked up before the file.
    store_exec(*app, "PRAGMA foreign_keys = OFF; UPDATE providers SET credential_id = '" + unknown + "' WHERE id = '" +
                         t.provider_id + "'");
    auto [cs, no_row] = probe(*app, t.model_id);
    ASSERT_EQ(cs, 400);
    EXPECT_EQ(no_row["error"], "credential not found");

    // Covers the whole test: after the bad arguments and the broken configurations there is no
    // row, no request and no changed verdict for this model.
    EXPECT_TRUE(rows_of(*app, t.model_id).empty());
    EXPECT_TRUE(requests("/v1/chat/completions").empty());
    EXPECT_EQ(capabilities_of(*app, t.model_id), declared);
}

TEST_F(ProbeE2eTest, AKeyInAnErrorIsMaskedInTheRowAndTheReply) {
    for (const std::string protocol : {"openai", "anthropic"}) {
        SCOPED_TRACE(protocol);
        // A new target for each protocol, so the row count of one below holds on both passes.
        const Target t = target(protocol, "leaky-" + protocol);
        const std::string path = protocol == "openai" ? "/v1/chat/completions" : "/v1/messages";
        ASSERT_TRUE(swap(json::array(
            {{{"method", "POST"},
              {"path", path},
              {"status", 401},
              {"body", {{"error", {{"type", "authentication_error"},
                                   {"message", std::string("invalid api_key=") + kProbeKey + " for this account"}}}}}}})));
        auto [status, reply] = probe(*app, t.model_id, {{"profile", "streaming"}});
        ASSERT_EQ(status, 400) << reply;
        const std::string error = reply.value("error", "");
        EXPECT_EQ(error.rfind("model probe failed: streaming: ", 0), 0u) << error;
        EXPECT_EQ(error.find(kProbeKey), std::string::npos) << error;
        const json rows = rows_of(*app, t.model_id);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["error_kind"], "probe");
        // The reply is the stored message with the prefix added, so both carry the same masked
        // text.
        EXPECT_EQ(error, "model probe failed: streaming: " + rows[0]["error_message"].get<std::string>());
        // What the store holds, not only what the listing shows.
        EXPECT_EQ(rows[0]["error_message"].get<std::string>().find(kProbeKey), std::string::npos);
    }
    sqlite3* db = nullptr;
    // Opened read-only: this looks at the file itself, past any masking the listing command might
    // add, and cannot alter it.
    ASSERT_EQ(sqlite3_open_v2((app->data_root() / "kestrune.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM provider_test_runs WHERE error_message LIKE ?", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    const std::string pattern = std::string("%") + kProbeKey + "%";
    // SQLITE_TRANSIENT makes SQLite take its own copy of the pattern, and -1 means the length runs
    // to the terminating zero.
    sqlite3_bind_text(stmt, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    // count(*) gives one row even when nothing matches, so the zero is read from a real result.
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    // The statement has to be finalized first: sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
