// Reading a media worker's answer into evidence items and merging evidence, against yardsticks
// measured in the same rounds:
// - BM_WorkerAnswerVsJsonRead/N: parse_media_worker_output of an N-item answer (10,000 items is
//   about 2 MB) against a bare JSON read of the same text; `parse_over_json_read`.
// - BM_MergeVsCopy/N: merge_evidence of N items where every content comes five times (in other
//   letter cases and spacing, from other sources) against copying the same list; `merge_over_copy`.
// - BM_PerItemGrowth: both operations at 1,000 and at 10,000 items, round by round;
//   `parse_per_item_10k_over_1k` and `merge_per_item_10k_over_1k` stay near 1 when the cost grows
//   linearly with the item count (a pairwise comparison would make them near 10).
// `parse_ms` + `merge_ms` at 10,000 items is the figure to hold under 100 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/perception/evidence_merge.hpp"
#include "agent/perception/media_worker_output.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace agent = kestrune::agent;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An answer of `count` OCR-like elements with regions, times, metadata and prose around it.
std::string worker_answer(int count) {
    std::string out = "Here is what I found in the scan:\n```json\n{\"summary\": \"a page\", \"evidence\": [";
    for (int i = 0; i < count; ++i) {
        if (i) out += ",\n";
        out += fmt::format(
            R"({{"kind": "ocr", "content": "Line {} of the scanned page: the quick brown fox jumps over the lazy dog", )"
            R"("confidence": 0.{:02}, "region": {{"x": 0.1, "y": 0.{:03}, "width": 0.8, "height": 0.001}}, )"
            R"("time_range_ms": {{"start": {}, "end": {}}}, "language": "en", "reading_order": {}, )"
            R"("uncertainty": "small print near the fold of the page"}})",
            i, 50 + i % 50, i % 1000, i * 10, i * 10 + 9, i);
    }
    return out + "]}\n```\nLet me know if you need more.";
}

// `count` items in count/5 slots; every content comes five times, from three sources.
std::vector<agent::EvidenceItem> merge_input(int count) {
    static const char* sources[] = {"0190aaaa-0000-7000-8000-00000000000a", "0190bbbb-0000-7000-8000-00000000000b",
                                    "0190cccc-0000-7000-8000-00000000000c"};
    kestrune::core::SequentialIds ids;
    std::vector<agent::EvidenceItem> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int slot = i / 5;
        agent::EvidenceItem item;
        item.id = ids.next_id();
        item.kind = agent::EvidenceKind::OcrText;
        item.content = i % 2 ? fmt::format("LINE {}  OF THE PAGE", slot) : fmt::format("line {} of the page", slot);
        item.source_agent_id = sources[i % 3];
        item.artifact_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
        item.confidence = 0.5f + static_cast<float>(i % 5) / 10.0f;
        item.region = agent::EvidenceRegion{0.1f, static_cast<float>(slot % 1000) / 1000.0f, 0.8f, 0.001f, "normalized"};
        item.time_range_ms = agent::TimeRangeMs{static_cast<uint64_t>(slot), static_cast<uint64_t>(slot) + 9};
        items.push_back(std::move(item));
    }
    return items;
}

const agent::EvidenceMergeConfig kConfig{10000, 0.6f, 0.7f};

double time_parse(const std::string& answer) {
    const auto start = Clock::now();
    auto items = agent::parse_media_worker_output("vision.ocr", answer, std::nullopt);
    benchmark::DoNotOptimize(items);
    return ms_since(start);
}

double time_merge(const std::vector<agent::EvidenceItem>& items) {
    const auto start = Clock::now();
    auto merged = agent::merge_evidence(items, kConfig);
    benchmark::DoNotOptimize(merged);
    return ms_since(start);
}

void BM_WorkerAnswerVsJsonRead(benchmark::State& state) {
    const std::string answer = worker_answer(static_cast<int>(state.range(0)));
    const std::string_view body(answer.data() + answer.find('{'), answer.rfind('}') - answer.find('{') + 1);
    double parse_ms = 0, read_ms = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto value = kestrune::core::json::parse(body);
        benchmark::DoNotOptimize(value);
        read_ms += ms_since(start);
        parse_ms += time_parse(answer);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
    state.counters["parse_ms"] = parse_ms / rounds;
    state.counters["json_read_ms"] = read_ms / rounds;
    state.counters["parse_over_json_read"] = parse_ms / read_ms;
}

void BM_MergeVsCopy(benchmark::State& state) {
    const auto items = merge_input(static_cast<int>(state.range(0)));
    double merge_ms = 0, copy_ms = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto copy = items;
        benchmark::DoNotOptimize(copy);
        copy_ms += ms_since(start);
        merge_ms += time_merge(items);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["merge_ms"] = merge_ms / rounds;
    state.counters["copy_ms"] = copy_ms / rounds;
    state.counters["merge_over_copy"] = merge_ms / copy_ms;
}

void BM_PerItemGrowth(benchmark::State& state) {
    const std::string small_answer = worker_answer(1000), large_answer = worker_answer(10000);
    const auto small_items = merge_input(1000), large_items = merge_input(10000);
    double parse_small = 0, parse_large = 0, merge_small = 0, merge_large = 0;
    for (auto _ : state) {
        parse_small += time_parse(small_answer);
        parse_large += time_parse(large_answer);
        merge_small += time_merge(small_items);
        merge_large += time_merge(large_items);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["parse_ms"] = parse_large / rounds;
    state.counters["merge_ms"] = merge_large / rounds;
    state.counters["parse_per_item_10k_over_1k"] = (parse_large / 10.0) / parse_small;
    state.counters["merge_per_item_10k_over_1k"] = (merge_large / 10.0) / merge_small;
}

BENCHMARK(BM_WorkerAnswerVsJsonRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeVsCopy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerItemGrowth)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
