// export_usage_csv over a store of 1,000,000 usage rows (KESTRUNE_BENCH_USAGE_ROWS overrides the
// count), each round running three exports of the same rows one after the other:
//   ours        the command body: rows stream from the statement into a temporary file that is
//               renamed over the target at the end;
//   in_memory   the same rows and lines built into one text in memory first, then written whole
//               (what a build-then-write export does);
//   sqlite3     the sqlite3 command-line tool writing the export statement as CSV to a file (its
//               own ".timer"), the yardstick for time.
// Counters: ms, in_memory_ms, sqlite3_ms, over_sqlite3 (ours / sqlite3's time), peak_mib and
// in_memory_peak_mib (how much each raised the process's peak resident size), peak_ratio
// (ours / in_memory's), file_mib.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_store.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/usage.hpp"
#include "desktop/commands/usage.hpp"
#include "desktop/state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;
namespace desktop = kestrune::desktop;
namespace process = kestrune::platform::process;
namespace fs = std::filesystem;

namespace {

int64_t total_rows() {
    return kestrune::bench::env_count("KESTRUNE_BENCH_USAGE_ROWS", 1'000, 1'000'000);
}

struct UsageStore : kestrune::bench::BenchStore {
    UsageStore() : BenchStore("kestrune-usage-bench") {
        if (!pool) return;
        if (auto filled = fill(); !filled) error = filled.error().full_text();
    }

    // Ten models (two names need quoting, one model is gone), one call every 30 s from 2025 on,
    // a third of them without cache counts.
    core::Status fill() {
        return pool->write([&](db::Conn& c) -> core::Status {
            TRY(c.exec_script("PRAGMA cache_size = -262144"));
            const std::string provider = core::new_uuid_v7();
            TRY(c.execute("INSERT INTO providers (id, name, protocol, base_url, timeout_ms, max_retries, enabled, "
                          "created_at_ms, updated_at_ms) VALUES (?, 'Bench', 'openai', 'http://127.0.0.1:9/v1', "
                          "1000, 0, 1, 0, 0)",
                          {provider}));
            std::vector<std::string> models;
            for (int m = 0; m < 10; ++m) {
                models.push_back(core::new_uuid_v7());
                if (m == 9) break;  // the tenth stays unknown: reported by its id
                const std::string name = m == 1 ? "Model, with comma" : m == 2 ? "Say \"hi\"" : "model-" + std::to_string(m);
                TRY(c.execute("INSERT INTO models (id, provider_id, model_key, display_name, endpoint_mode, enabled, "
                              "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, 'chat_completions', 1, 0, 0)",
                              {models.back(), provider, "key-" + std::to_string(m), name}));
            }
            const int64_t start = 1'735'689'600'000;
            const int64_t rows = total_rows();
            for (int64_t i = 0; i < rows; ++i) {
                const bool cached = i % 3 != 0;
                TRY(c.execute("INSERT INTO usage_records (id, provider_id, model_id, input_tokens, output_tokens, "
                              "cache_read_tokens, cache_write_tokens, latency_ms, recorded_at_ms) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              {core::new_uuid_v7(), provider, models[static_cast<std::size_t>(i % 10)], 1000 + i % 977,
                               200 + i % 311, cached ? db::Param(i % 500) : db::Param(nullptr),
                               cached ? db::Param(i % 50) : db::Param(nullptr), 300 + i % 2000, start + i * 30'000}));
            }
            TRY(c.exec_script("PRAGMA cache_size = -2000"));
            return core::ok();
        });
    }
};

UsageStore& store() {
    static UsageStore s;
    return s;
}

int64_t status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::atoll(line.c_str() + key.size() + 1);
    }
    return 0;
}

// Runs `work` and gives how much it raised the peak resident size, in KiB.
template <class F>
int64_t peak_growth_kib(F&& work) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = status_kib("VmRSS");
    work();
    return std::max<int64_t>(0, status_kib("VmHWM") - before);
}

// The build-then-write form: every line in one text, then one atomic write.
core::Result<uint64_t> export_in_memory(db::Pool& pool, const fs::path& target) {
    std::string text = "\xEF\xBB\xBF";
    text += desktop::kUsageCsvHeader;
    text += "\r\n";
    auto count = TRY(db::for_each_usage_csv_record(pool, std::nullopt, [&](const db::UsageCsvRecord& r) -> core::Status {
        desktop::append_usage_csv_line(text, r);
        return core::ok();
    }));
    TRY(kestrune::platform::write_file_atomically(target, text));
    return count;
}

// The sqlite3 tool's own time for the export statement written as CSV to `target`.
core::Result<double> sqlite3_export_ms(const fs::path& target) {
    const auto timed = TRY(kestrune::bench::sqlite3_timed(
        store().path,
        ".timer on\n.mode csv\n.output " + target.string() +
            "\nSELECT ur.recorded_at_ms, COALESCE(m.display_name, m.model_key, ur.model_id), ur.input_tokens, "
            "ur.output_tokens, ur.cache_read_tokens, ur.cache_write_tokens, ur.latency_ms FROM usage_records ur "
            "LEFT JOIN models m ON m.id = ur.model_id ORDER BY ur.recorded_at_ms ASC;\n.output stdout\n"));
    return timed.ms;
}

void BM_ExportUsageCsv(benchmark::State& state) {
    auto& s = store();
    if (const std::string missing = kestrune::bench::sqlite3_yardstick_missing(s); !missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    desktop::AppState app;
    app.pool = s.pool;
    const fs::path ours = s.dir.path() / "ours.csv";
    const fs::path whole = s.dir.path() / "in_memory.csv";
    const fs::path theirs = s.dir.path() / "sqlite3.csv";
    double ours_ms = 0, whole_ms = 0, theirs_ms = 0;
    int64_t ours_peak = 0, whole_peak = 0;
    for (auto _ : state) {
        core::Result<uint64_t> written = 0;
        auto t0 = std::chrono::steady_clock::now();
        ours_peak = std::max(ours_peak, peak_growth_kib([&] { written = desktop::export_usage_csv(app, ours.string(), std::nullopt); }));
        ours_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!written || *written != static_cast<uint64_t>(total_rows())) {
            state.SkipWithError(written ? "unexpected row count" : written.error().full_text().c_str());
            return;
        }
        t0 = std::chrono::steady_clock::now();
        whole_peak = std::max(whole_peak, peak_growth_kib([&] { written = export_in_memory(*s.pool, whole); }));
        whole_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!written) {
            state.SkipWithError(written.error().full_text().c_str());
            return;
        }
        auto baseline = sqlite3_export_ms(theirs);
        if (!baseline) {
            state.SkipWithError(baseline.error().full_text().c_str());
            return;
        }
        theirs_ms += *baseline;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms"] = ours_ms / n;
    state.counters["in_memory_ms"] = whole_ms / n;
    state.counters["sqlite3_ms"] = theirs_ms / n;
    state.counters["over_sqlite3"] = theirs_ms > 0 ? ours_ms / theirs_ms : 0;
    state.counters["peak_mib"] = static_cast<double>(ours_peak) / 1024.0;
    state.counters["in_memory_peak_mib"] = static_cast<double>(whole_peak) / 1024.0;
    state.counters["peak_ratio"] = whole_peak > 0 ? static_cast<double>(ours_peak) / static_cast<double>(whole_peak) : 0;
    state.counters["file_mib"] = static_cast<double>(fs::file_size(ours)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportUsageCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
