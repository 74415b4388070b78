// Streamed HTTP throughput over loopback: the client pulling a large body, and a stream of many
// small server-sent events as a model answer produces them.
#include <benchmark/benchmark.h>

#include "core/http.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace http = kestrune::core::http;
using kestrune::test::FakeHttpServer;
using kestrune::test::ScriptedResponse;
using kestrune::test::SseEvent;

// Both benchmarks script one route on a FakeHttpServer and repeat the same exchange with it in the
// timed loop. Server, client and reply are built before the loop, so their cost stays out of the
// timing. The first drains the body piece by piece through open and next_chunk, while the second
// lets request hand back the whole body. A failed call marks the run as skipped and ends it.
void BM_HttpStreamLargeBody(benchmark::State& state) {
    const size_t total = static_cast<size_t>(state.range(0)) * 1024 * 1024;
    const size_t piece = 64 * 1024;
    ScriptedResponse response = ScriptedResponse::text(200, "", "application/octet-stream");
    response.chunked = true;
    std::string block(piece, 'k');
    // The total is a whole number of MiB, so the 64 KiB pieces add up to it exactly: 16 MiB makes
    // 256 pieces. The byte rate below relies on that.
    for (size_t sent = 0; sent < total; sent += piece) response.pieces.push_back({block, {}});
    FakeHttpServer server;
    server.set_route("GET", "/large", response);
    http::Client client(http::ClientOptions{.no_proxy = true});
    for (auto _ : state) {
        auto res = client.open({.url = server.url("/large")});
        if (!res) {
            state.SkipWithError(res.error().full_text().c_str());
            return;
        }
        size_t received = 0;
        for (;;) {
            auto chunk = res->next_chunk();
            if (!chunk) {
                state.SkipWithError(chunk.error().full_text().c_str());
                return;
            }
            // An error was ruled out above; an empty chunk here means the body has ended.
            if (!*chunk) break;
            received += (*chunk)->size();
        }
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_HttpStreamLargeBody)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpStreamSmallEvents(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    std::vector<SseEvent> list;
    for (int i = 0; i < events; ++i) {
        list.push_back({.data = R"({"choices":[{"index":0,"delta":{"content":"token )" + std::to_string(i) +
                                R"("},"finish_reason":null}]})"});
    }
    list.push_back({.data = "[DONE]"});
    FakeHttpServer server;
    server.set_route("POST", "/v1/chat/completions", ScriptedResponse::sse(list));
    http::Client client(http::ClientOptions{.no_proxy = true});
    size_t bytes = 0;
    for (auto _ : state) {
        auto res = client.request({.method = "POST", .url = server.url("/v1/chat/completions"), .body = "{}"});
        if (!res) {
            state.SkipWithError(res.error().full_text().c_str());
            return;
        }
        bytes = res->body.size();
        benchmark::DoNotOptimize(bytes);
    }
    // The closing [DONE] message is not counted: 2000 events send 2001 messages but count as 2000
    // items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * events);
    // Every reply is the same, so the last body size stands for all iterations.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HttpStreamSmallEvents)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
