// Throughput of the strict record decoder (from text and from a parsed value), the record
// encoder and the plain parser, on a representative record: a usage entry with a nested list.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/record_impl.hpp"

namespace json_bench {

namespace kj = kestrune::core::json;

// Measures JSON work on one sample record, a Usage holding a list of Line entries and a free-form
// metadata value. sample_usage builds the record and to_text turns it into the input for the
// decoders and parsers, all before the timed loop starts. Every benchmark reports its rate in
// bytes of that JSON text, which puts decoding, encoding and parsing on one scale. The argument is
// the number of Line entries.
struct Line {
    std::string id;
    std::string role;
    std::string text;
    uint32_t tokens = 0;
    // Unset in every sample line, so the list exercises the empty optional; model_key in Usage
    // covers the filled one.
    std::optional<std::string> tool_call_id;
};
KESTRUNE_RECORD(Line)
KESTRUNE_RECORD_FIELDS(Line, id, role, text, tokens, tool_call_id)

struct Usage {
    std::string session_id;
    std::string provider_key;
    std::optional<std::string> model_key;
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    int64_t cost_micros = 0;
    int64_t created_at_ms = 0;
    bool cached = false;
    double ratio = 0;
    std::map<std::string, int64_t> counters;
    std::vector<Line> lines;
    kj::Value metadata;
};
KESTRUNE_RECORD(Usage)
KESTRUNE_RECORD_FIELDS(Usage, session_id, provider_key, model_key, input_tokens, output_tokens, cost_micros,
                       created_at_ms, cached, ratio, counters, lines, metadata)

Usage sample_usage(int lines) {
    Usage u;
    u.session_id = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
    u.provider_key = "openai";
    u.model_key = "gpt-4.1-mini";
    u.input_tokens = 123456;
    u.output_tokens = 789;
    u.cost_micros = 4567;
    u.created_at_ms = 1765000000000;
    u.cached = true;
    u.ratio = 0.25;
    u.counters = {{"retries", 1}, {"tool_calls", 3}};
    for (int i = 0; i < lines; ++i) {
        // Adding to a twelve-digit base keeps every id the same length: i = 99 ends in
        // 100000000099. Roles alternate, with even entries being the user's.
        u.lines.push_back(
            Line{"0190a1b2-c3d4-7e5f-8a6b-" + std::to_string(100000000000 + i), i % 2 ? "assistant" : "user",
                 "Some text of a message with a few words in it, and a little unicode: é 中文", 42, std::nullopt});
    }
    // The inner pair of plain strings becomes a JSON array, since its elements are not key and
    // value pairs themselves.
    u.metadata = kj::Value::object({{"source", "bench"}, {"tags", {"a", "b"}}});
    return u;
}

void BM_DecodeFromText(benchmark::State& state) {
    const std::string text = kj::to_text(sample_usage(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto r = kj::from_text<Usage>(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeFromText)->Arg(1)->Arg(100);

void BM_DecodeFromValue(benchmark::State& state) {
    const std::string text = kj::to_text(sample_usage(static_cast<int>(state.range(0))));
    // Parsed once ahead of the loop, so that only the step from value to record is timed.
    const kj::Value value = *kj::parse(text);
    for (auto _ : state) {
        auto r = kj::from_value<Usage>(value);
        benchmark::DoNotOptimize(r);
    }
    // The loop reads no text; the text's size is used so that the rate compares directly with
    // BM_DecodeFromText.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeFromValue)->Arg(1)->Arg(100);

void BM_EncodeToText(benchmark::State& state) {
    const Usage u = sample_usage(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = kj::to_text(u);
        // Summed as it goes, because no text exists before the loop to take the size from.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeToText)->Arg(1)->Arg(100);

void BM_ParsePlain(benchmark::State& state) {
    const std::string text = kj::to_text(sample_usage(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto v = kj::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParsePlain)->Arg(100);

// nlohmann's own parser on the same text, as the yardstick for the strict reader.
void BM_ParseNlohmann(benchmark::State& state) {
    const std::string text = kj::to_text(sample_usage(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // No callback, and exceptions turned off: malformed text would give a discarded value
        // instead of a throw.
        auto v = kj::Value::parse(text, nullptr, false);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// The same argument as BM_ParsePlain, so both parsers read identical text.
BENCHMARK(BM_ParseNlohmann)->Arg(100);

}  // namespace json_bench

BENCHMARK_MAIN();
