// The kestrune-fake-provider program as a child process: script matching, recorded streams,
// splits and drops, the request log and swapping the script while it runs.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/http.hpp"
#include "platform/process.hpp"
#include "support/fake_provider_process.hpp"
#include "support/recorded_streams.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace http = kestrune::core::http;
namespace proc = kestrune::platform::process;
using nlohmann::json;
using std::chrono::milliseconds;

std::filesystem::path fake_provider_binary() { return kestrune::test::FakeProviderProcess::program(); }

std::filesystem::path streams_dir() { return kestrune::test::recorded_streams_dir(); }

using kestrune::test::read_file;

std::vector<json> read_log(const std::filesystem::path& path) {
    std::vector<json> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
}

// One running fake provider with its script and log in a temporary folder.
class FakeProvider {
public:
    explicit FakeProvider(const json& script, std::vector<std::string> extra = {}) {
        std::ofstream(dir_ / "script.json") << script.dump(2);
        proc::Spec spec;
        spec.program = fake_provider_binary().string();
        spec.args = {"--port", "0", "--script", (dir_ / "script.json").string(), "--log", log_path().string()};
        spec.args.insert(spec.args.end(), extra.begin(), extra.end());
        auto child = proc::Child::spawn(spec);
        if (!child) {
            ADD_FAILURE() << child.error().full_text();
            return;
        }
        child_ = std::move(*child);
        auto line = child_->read_line(proc::Stream::out, milliseconds(20000));
        if (!line || !*line) {
            ADD_FAILURE() << "no port line from the fake provider";
            return;
        }
        port_ = std::stoi(**line);
    }
    ~FakeProvider() {
        if (child_) child_->kill();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }
    proc::Child& child() { return *child_; }

    kestrune::core::Result<http::BufferedResponse> post(const std::string& path, const json& body) const {
        http::Request req{.method = "POST", .url = url(path), .body = body.dump()};
        req.headers.add("Content-Type", "application/json");
        req.headers.add("Authorization", "Bearer sk-test");
        req.limits.total = milliseconds(30000);
        return client_.request(req);
    }

private:
    kestrune::test::TempDir dir_{"kestrune-fake-provider"};
    std::unique_ptr<proc::Child> child_;
    int port_ = 0;
    http::Client client_{http::ClientOptions{.no_proxy = true}};
};

TEST(FakeProvider, ServesRecordedStreamsByMethodPathAndModel) {
    json script = json::array({
        {{"method", "POST"},
         {"path", "/v1/messages"},
         {"model", "claude-a"},
         {"stream", "anthropic_text.sse"},
         {"chunk_delay_ms", 2}},
        {{"method", "POST"}, {"path", "/v1/messages"}, {"model", "claude-b"}, {"stream", "anthropic_tool_use.sse"}},
        {{"path", "/v1/chat/completions"}, {"stream", "openai_chat_tool_calls.sse"}},
        {{"method", "POST"}, {"path", "/v1/responses"}, {"stream", "openai_responses_text.sse"}},
    });
    FakeProvider provider(script);
    struct Case {
        std::string path;
        std::string model;
        std::string file;
    };
    std::vector<Case> cases = {{"/v1/messages", "claude-a", "anthropic_text.sse"},
                               {"/v1/messages", "claude-b", "anthropic_tool_use.sse"},
                               {"/v1/chat/completions", "any-model", "openai_chat_tool_calls.sse"},
                               {"/v1/responses", "gpt-4.1", "openai_responses_text.sse"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto res = provider.post(c.path, {{"model", c.model}, {"stream", true}});
        ASSERT_TRUE(res.has_value()) << res.error().full_text();
        EXPECT_EQ(res->status(), 200);
        EXPECT_EQ(res->head.headers.get("content-type").value_or(""), "text/event-stream");
        EXPECT_EQ(res->body, read_file(streams_dir() / c.file));
    }
    // No exchange for this model on that path: a 404 that says so.
    auto missing = provider.post("/v1/messages", {{"model", "claude-z"}});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status(), 404);
    EXPECT_NE(missing->body.find("no scripted exchange for POST /v1/messages (model claude-z)"), std::string::npos);

    auto log = read_log(provider.log_path());
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/v1/messages");
    EXPECT_EQ(log[0]["model"], "claude-a");
    EXPECT_EQ(log[0]["matched"], 0);
    EXPECT_EQ(log[0]["body"]["stream"], true);
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer sk-test");
    EXPECT_EQ(log[2]["matched"], 2);
    EXPECT_TRUE(log[4]["matched"].is_null());
}

TEST(FakeProvider, ExchangesWithUseCountsScriptRetries) {
    json script = json::array({
        {{"path", "/v1/chat/completions"},
         {"times", 2},
         {"status", 429},
         {"headers", {{"Retry-After", "3"}}},
         {"body", {{"error", {{"message", "Rate limit reached"}, {"type", "rate_limit_error"}}}}}},
        {{"path", "/v1/chat/completions"}, {"times", 1}, {"status", 503}, {"body", "upstream unavailable"}},
        {{"path", "/v1/chat/completions"},
         {"events", json::array({{{"data", {{"choices", json::array({{{"delta", {{"content", "ok"}}}}})}}}},
                                 {{"data", "[DONE]"}, {"delay_ms", 5}}})}},
    });
    FakeProvider provider(script);
    std::vector<std::pair<int, std::string>> expected = {
        {429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_error"}})"},
        {429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_error"}})"},
        {503, "upstream unavailable"},
        {200, "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n"},
        {200, "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto res = provider.post("/v1/chat/completions", {{"model", "m"}});
        ASSERT_TRUE(res.has_value()) << res.error().full_text();
        EXPECT_EQ(res->status(), expected[i].first);
        EXPECT_EQ(res->body, expected[i].second);
        if (expected[i].first == 429) {
            EXPECT_EQ(res->head.headers.get("retry-after").value_or(""), "3");
        }
    }
}

TEST(FakeProvider, SplitsAndDropsShapeTheBytesOnTheWire) {
    std::string body = read_file(streams_dir() / "openai_chat_text.sse");
    ASSERT_GT(body.size(), 200u);
    json script = json::array({
        {{"path", "/split"},
         {"stream", "openai_chat_text.sse"},
         {"splits", {1, 2, 3, 100, 101, 150}},
         {"chunk_delay_ms", 3}},
        {{"path", "/drop"}, {"stream", "openai_chat_text.sse"}, {"drop_after", 120}},
    });
    FakeProvider provider(script);
    http::Client client(http::ClientOptions{.no_proxy = true});
    auto split = client.open({.method = "POST", .url = provider.url("/split"), .body = "{}"});
    ASSERT_TRUE(split.has_value()) << split.error().full_text();
    std::vector<std::string> chunks;
    for (;;) {
        auto chunk = split->next_chunk();
        ASSERT_TRUE(chunk.has_value()) << chunk.error().full_text();
        if (!*chunk) break;
        chunks.push_back(**chunk);
    }
    std::string joined;
    for (const auto& c : chunks) joined += c;
    EXPECT_EQ(joined, body);
    ASSERT_GE(chunks.size(), 2u);
    // Pieces are written with pauses between them; a slow reader may get several at once, but a
    // read never ends inside a piece, so every chunk boundary falls on a cut.
    const std::vector<std::size_t> cuts{1, 2, 3, 100, 101, 150};
    std::size_t offset = 0;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        offset += chunks[i].size();
        EXPECT_NE(std::find(cuts.begin(), cuts.end(), offset), cuts.end()) << "chunk " << i << " ends at " << offset;
    }

    auto dropped = client.open({.method = "POST", .url = provider.url("/drop"), .body = "{}"});
    ASSERT_TRUE(dropped.has_value()) << dropped.error().full_text();
    auto rest = dropped->read_to_end();
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().kind(), "network");
}

TEST(FakeProvider, ScriptIsSwappedWhileRunning) {
    FakeProvider provider(json::array({{{"path", "/v1/messages"}, {"body", "first"}}}));
    auto before = provider.post("/v1/messages", {{"model", "x"}});
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->body, "first");

    auto refused = provider.post("/__script", {{{"path", "/v1/messages"}, {"status", "teapot"}}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status(), 400);
    EXPECT_EQ(json::parse(refused->body)["error"], "exchange 0: \"status\" must be a non-negative integer");
    auto unchanged = provider.post("/v1/messages", {{"model", "x"}});
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->body, "first");

    auto swapped = provider.post("/__script", {{{"path", "/v1/messages"}, {"status", 418}, {"body", "second"}}});
    ASSERT_TRUE(swapped.has_value());
    EXPECT_EQ(swapped->status(), 200);
    EXPECT_EQ(json::parse(swapped->body)["exchanges"], 1);
    auto after = provider.post("/v1/messages", {{"model", "x"}});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status(), 418);
    EXPECT_EQ(after->body, "second");
}

TEST(FakeProvider, BadCommandLinesAndScriptsStopWithAMessage) {
    kestrune::test::TempDir dir("kestrune-fake-provider-bad");
    std::ofstream(dir / "broken.json") << "[{\"path\": ";
    std::ofstream(dir / "missing_stream.json") << R"([{"stream": "no_such_stream.sse"}])";
    std::ofstream(dir / "two_bodies.json") << R"([{"body": "a", "events": []}])";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{}, "--port is required"},
        {{"--port", "70000"}, "--port takes a number from 0 to 65535"},
        {{"--port", "0", "--bogus"}, "unexpected argument --bogus"},
        {{"--port", "0", "--script", (dir / "absent.json").string()}, "cannot read"},
        {{"--port", "0", "--script", (dir / "broken.json").string()}, "script is not valid JSON"},
        {{"--port", "0", "--script", (dir / "missing_stream.json").string()}, "exchange 0: stream no_such_stream.sse"},
        {{"--port", "0", "--script", (dir / "two_bodies.json").string()},
         "use only one of \"stream\", \"events\" and \"body\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        proc::Spec spec;
        spec.program = fake_provider_binary().string();
        spec.args = c.args;
        spec.timeout = milliseconds(20000);
        auto out = proc::run(spec);
        ASSERT_TRUE(out.has_value()) << out.error().full_text();
        EXPECT_EQ(out->exit_code, 2);
        EXPECT_NE(out->stderr.find(c.message), std::string::npos) << out->stderr;
        EXPECT_EQ(out->stdout, "");
    }
}

// The recorded streams keep the wire shapes the provider clients parse: every event carries JSON
// data (or the chat end marker), Anthropic and responses events name their own type.
TEST(FakeProvider, RecordedStreamsHaveTheProvidersShapes) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(streams_dir())) {
        if (entry.path().extension() != ".sse") continue;
        ++files;
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::string text = read_file(entry.path());
        ASSERT_TRUE(text.ends_with("\n\n"));
        std::istringstream in(text);
        std::string event_name;
        size_t events = 0;
        bool saw_done = false;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.starts_with(":")) {
                event_name.clear();
                continue;
            }
            if (line.starts_with("event: ")) {
                event_name = line.substr(7);
                continue;
            }
            ASSERT_TRUE(line.starts_with("data: ")) << line;
            std::string data = line.substr(6);
            ++events;
            if (data == "[DONE]") {
                saw_done = true;
                continue;
            }
            json value = json::parse(data, nullptr, false);
            ASSERT_FALSE(value.is_discarded()) << data;
            if (name.starts_with("anthropic") || name.starts_with("openai_responses")) {
                EXPECT_EQ(value.value("type", ""), event_name);
            } else {
                EXPECT_TRUE(value.contains("choices") || value.contains("error")) << data;
            }
        }
        // A stream whose only event is the provider's error has nothing else to carry.
        const bool error_only = name.ends_with("_error_only.sse");
        EXPECT_GT(events, error_only ? 0u : 2u);
        if (name.starts_with("openai_chat") && name != "openai_chat_error.sse" && !error_only) {
            EXPECT_TRUE(saw_done);
        }
        if (name.starts_with("anthropic") && name != "anthropic_error.sse") {
            EXPECT_NE(text.find("event: message_stop"), std::string::npos);
        }
    }
    EXPECT_GE(files, 10u);
}

}  // namespace
