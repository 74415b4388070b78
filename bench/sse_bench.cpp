// Server-sent-event decoding throughput: a 10 MB body in the shape of a recorded chat-completions
// stream (one JSON chunk per event, text deltas with some multi-byte characters, keep-alive
// comments, a closing usage chunk and [DONE]) is made at start-up and decoded the way a stream
// task does it, cut into network-sized pieces. Reports MB/s and events/s.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "provider/sse.hpp"

namespace {

struct SseBenchBody {
    std::string bytes;
    size_t events = 0;
};

const SseBenchBody& sse_bench_body() {
    static const SseBenchBody body = [] {
        SseBenchBody b;
        constexpr size_t kTarget = 10 * 1024 * 1024;
        const char* words[] = {"The",    " quick", " brown", " fox",    " jumps",         " over",
                               " the",   " lazy",  " dog",   ",",       " 数据",          " café",
                               " naïve", " 🚀",     "\\n",    " `code`", " {\\\"k\\\": 1}"};
        b.bytes.reserve(kTarget + 4096);
        b.bytes +=
            "data: {\"id\":\"chatcmpl-9x\",\"object\":\"chat.completion.chunk\",\"created\":1760000000,"
            "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
            "\"finish_reason\":null}]}\n\n";
        ++b.events;
        size_t i = 0;
        while (b.bytes.size() < kTarget) {
            if (i % 500 == 499) b.bytes += ": keep-alive\n\n";
            b.bytes +=
                "data: {\"id\":\"chatcmpl-9x\",\"object\":\"chat.completion.chunk\",\"created\":1760000000,"
                "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
            b.bytes += words[i % (sizeof(words) / sizeof(words[0]))];
            b.bytes += "\"},\"finish_reason\":null}]}\n\n";
            ++b.events;
            ++i;
        }
        b.bytes +=
            "data: {\"id\":\"chatcmpl-9x\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
            "\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":"
            "4096,\"total_tokens\":4908}}\n\ndata: [DONE]\n\n";
        b.events += 2;
        return b;
    }();
    return body;
}

// Decodes the whole body in pieces of `chunk` bytes: bytes to text, text to events.
void BM_SseDecode(benchmark::State& state) {
    const auto& body = sse_bench_body();
    const auto chunk = static_cast<size_t>(state.range(0));
    std::string_view view = body.bytes;
    size_t events = 0;
    for (auto _ : state) {
        kestrune::provider::Utf8StreamDecoder utf8;
        kestrune::provider::SseDecoder decoder;
        std::vector<kestrune::provider::SseEvent> out;
        std::string text;
        events = 0;
        for (size_t at = 0; at < view.size(); at += chunk) {
            text.clear();
            utf8.decode_into(view.substr(at, chunk), text);
            out.clear();
            decoder.feed_into(text, out);
            events += out.size();
            benchmark::DoNotOptimize(out.data());
        }
        if (decoder.finish()) ++events;
    }
    if (events != body.events) state.SkipWithError("decoded a different number of events");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * view.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * body.events));
    state.counters["events"] = static_cast<double>(body.events);
}

// One event read directly from its block, for comparison with the streaming path.
void BM_ParseSseEvent(benchmark::State& state) {
    std::string block =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n";
    for (auto _ : state) {
        auto ev = kestrune::provider::parse_sse_event(block);
        benchmark::DoNotOptimize(ev);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_SseDecode)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSseEvent);

BENCHMARK_MAIN();
