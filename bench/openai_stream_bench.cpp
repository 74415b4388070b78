// Streaming throughput of the OpenAI-compatible client: 100,000 small deltas served by the
// loopback fake server (in network-sized pieces) go through OpenAiClient::stream and its decoding
// task to a consumer that drains the channel. Reports events/s and the process CPU time per event
// (decoding task, consumer and the fake server's writes together), to read next to the bare SSE
// decoder figure of sse_bench.
//
// BM_ClientVsCurl is the yardstick: the same 100,000-delta chat stream served by the
// kestrune-fake-provider program (another process, so its writes are not counted) is read by
// `curl` and by the client in turn, each round; it reports the CPU per delta of each and their
// ratio (client_over_curl), so the figure means the same on a busy machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "core/cancel.hpp"
#include "provider_openai/openai_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_provider_process.hpp"

// A generated event stream is replayed to the client, and both benchmarks drain the receiver until
// it yields nothing, counting text deltas so that a lost or merged one fails the run. CPU time is
// the difference of two process-wide readings, which is why it matters where the server lives:
// inside this process in one benchmark, outside it in the other. The curl side is measured from
// the usage the kernel returns when the child is reaped.
extern char** environ;

namespace {

constexpr int kOsbDeltas = 100000;
// Cuts fall at fixed byte distances without regard to content, so a piece can end inside an event,
// or even inside a multi-byte character.
constexpr size_t kOsbPiece = 16 * 1024;

std::string osb_body(bool responses) {
    std::string body;
    // A starting capacity of 9.6 million bytes; the string grows by itself if the events need
    // more.
    body.reserve(kOsbDeltas * 96);
    for (int i = 0; i < kOsbDeltas; ++i) {
        // Deltas 0, 7, 14 and so on carry two three-byte UTF-8 characters, so the decoder does not
        // see plain ASCII alone.
        const char* word = (i % 7 == 0) ? " 数据" : " tok";
        if (responses) {
            body +=
                "event: response.output_text.delta\ndata: "
                "{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
                "\"delta\":\"";
            body += word;
            body += "\"}\n\n";
        } else {
            body +=
                "data: "
                "{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
                "\"";
            body += word;
            body += "\"},\"finish_reason\":null}]}\n\n";
        }
    }
    // Each format needs its own ending: a response.completed event for one, a finish_reason with
    // usage and then [DONE] for the other. The 100000 in the usage is a literal and does not
    // follow kOsbDeltas.
    if (responses) {
        body +=
            "data: "
            "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":9,\"output_tokens\":100000}}}"
            "\n\n";
    } else {
        body +=
            "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":9,"
            "\"completion_tokens\":100000}}\n\ndata: [DONE]\n\n";
    }
    return body;
}

// Covers user and system time of all threads since the process began, so a single reading says
// nothing; callers subtract two.
double osb_process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

void BM_OpenAiStream(benchmark::State& state) {
    const bool responses = state.range(0) == 1;
    const std::string body = osb_body(responses);
    kestrune::test::FakeHttpServer server;
    auto response = kestrune::test::ScriptedResponse::text(200, body, "text/event-stream");
    std::vector<size_t> cuts;
    // Starting at one piece and stopping before the end avoids empty pieces: a 40,000-byte body is
    // cut at 16,384 and 32,768, leaving 7,232 bytes for the last one.
    for (size_t at = kOsbPiece; at < body.size(); at += kOsbPiece) cuts.push_back(at);
    response.split_at(cuts);
    server.set_route("POST", responses ? "/v1/responses" : "/v1/chat/completions", response);
    auto client = kestrune::provider_openai::OpenAiClient::create(server.base_url(), 30000, 0, std::nullopt);

    kestrune::provider::ChatRequest request;
    request.model = "bench";
    request.messages.push_back({kestrune::provider::MessageRole::User, {kestrune::provider::part::Text{"go"}}});
    // Switches the client to the Responses endpoint and must agree with the route registered
    // above, which is the only one this server is given.
    if (responses) request.model_config = kestrune::provider::JsonBox(nlohmann::json{{"endpoint_mode", "responses"}});

    size_t events = 0;
    size_t text_deltas = 0;
    double cpu = 0;
    for (auto _ : state) {
        // Read before stream() so that sending the request is counted too.
        double cpu_before = osb_process_cpu_seconds();
        auto receiver = client->stream(request, "sk-bench", kestrune::core::CancellationToken());
        if (!receiver) {
            state.SkipWithError(receiver.error().display().c_str());
            return;
        }
        // Reset in each round while `events` keeps growing, so the check after the loop looks at
        // the last round and the rates cover all of them.
        text_deltas = 0;
        while (auto ev = receiver->recv()) {
            ++events;
            if (std::holds_alternative<kestrune::provider::event::TextDelta>(*ev)) ++text_deltas;
            benchmark::DoNotOptimize(*ev);
        }
        cpu += osb_process_cpu_seconds() - cpu_before;
    }
    if (text_deltas != static_cast<size_t>(kOsbDeltas))
        state.SkipWithError("a different number of text deltas arrived");
    state.SetItemsProcessed(static_cast<int64_t>(events));
    // kIsRate divides by the elapsed time, which is wall time here because of UseRealTime.
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["cpu_ns/event"] = events ? cpu * 1e9 / static_cast<double>(events) : 0.0;
}

// curl reading the stream to /dev/null; its CPU seconds from the kernel's account of the child.
double osb_curl_cpu_seconds(const std::string& url, bool* ok) {
    std::vector<std::string> args = {"curl", "-s", "-N", "-o", "/dev/null", "-X", "POST", "-H",
                                     "Content-Type: application/json", "-d", R"({"model":"bench","stream":true})", url};
    std::vector<char*> argv;
    // `args` must outlive the spawn call, as argv holds bare pointers into its strings, closed by
    // the null entry that exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    *ok = posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0;
    // posix_spawnp returns an error number on failure; there is then no child to wait for.
    if (!*ok) return 0;
    int status = 0;
    rusage usage{};
    // A curl that fails or is killed clears `ok` but its CPU time is still returned, so the caller
    // has to test `ok` before using the sum.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) *ok = false;
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

void BM_ClientVsCurl(benchmark::State& state) {
    const std::string body = osb_body(false);
    nlohmann::json splits = nlohmann::json::array();
    // The same cut positions as in the other benchmark, here as JSON because they travel to
    // another process inside the script.
    for (size_t at = kOsbPiece; at < body.size(); at += kOsbPiece) splits.push_back(at);
    nlohmann::json script = nlohmann::json::array(
        {{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"stream", "bench.sse"}, {"splits", splits}}});
    // The "stream" entry of the script refers to the body by its name in this map, so the two
    // "bench.sse" strings must match.
    auto server = kestrune::test::FakeProviderProcess::start(script, {{"bench.sse", body}});
    if (!server) {
        state.SkipWithError(server.error().full_text().c_str());
        return;
    }
    const std::string base = (*server)->base_url();
    auto client = kestrune::provider_openai::OpenAiClient::create(base, 30000, 0, std::nullopt);
    kestrune::provider::ChatRequest request;
    request.model = "bench";
    request.messages.push_back({kestrune::provider::MessageRole::User, {kestrune::provider::part::Text{"go"}}});

    double curl_cpu = 0;
    double client_cpu = 0;
    for (auto _ : state) {
        bool ok = false;
        // The script serves /v1/chat/completions, so the base URL already ends in /v1 and only the
        // remainder is added.
        curl_cpu += osb_curl_cpu_seconds(base + "/chat/completions", &ok);
        if (!ok) {
            state.SkipWithError("curl did not read the stream");
            return;
        }
        // Taken after curl has been reaped; its usage is in any case accounted to the child and
        // not to RUSAGE_SELF.
        const double before = osb_process_cpu_seconds();
        auto receiver = client->stream(request, "sk-bench", kestrune::core::CancellationToken());
        if (!receiver) {
            state.SkipWithError(receiver.error().display().c_str());
            return;
        }
        size_t text_deltas = 0;
        while (auto ev = receiver->recv()) {
            if (std::holds_alternative<kestrune::provider::event::TextDelta>(*ev)) ++text_deltas;
            benchmark::DoNotOptimize(*ev);
        }
        client_cpu += osb_process_cpu_seconds() - before;
        // Checked in every round, since a client that stopped early would look cheaper than curl.
        if (text_deltas != static_cast<size_t>(kOsbDeltas)) {
            state.SkipWithError("a different number of text deltas arrived");
            return;
        }
    }
    // Five rounds make 500,000 deltas, so 0.5 s of summed CPU time reads as 1,000 ns per delta.
    const double deltas = static_cast<double>(state.iterations()) * kOsbDeltas;
    state.counters["curl_cpu_ns/delta"] = curl_cpu * 1e9 / deltas;
    state.counters["client_cpu_ns/delta"] = client_cpu * 1e9 / deltas;
    // Guards the division in case the kernel accounts no CPU time to curl.
    state.counters["client_over_curl"] = curl_cpu > 0 ? client_cpu / curl_cpu : 0.0;
}

BENCHMARK(BM_ClientVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Argument 0 runs the chat completions format and 1 the Responses format.
BENCHMARK(BM_OpenAiStream)->ArgName("responses")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
