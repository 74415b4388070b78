// Opening the store until its first query answers: an empty data root (every migration
// applied), and a store holding 10,000 sessions and 1,000,000 items (integrity check and
// checksum comparison only). KESTRUNE_BENCH_ITEMS overrides the item count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.hpp"
#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;

namespace {

// Times a database from opening its file to answering one query, on a new folder per iteration and
// on a store filled beforehand. Both benchmarks do the timed step through open_and_query, which
// stops the clock for closing and hands it back running. When that returns false the run is
// already marked as skipped, so the loops leave at once.
constexpr int kSessions = 10'000;

int64_t item_count() {
    return kestrune::bench::env_count("KESTRUNE_BENCH_ITEMS", kSessions, 1'000'000);
}

// The sidebar's first page: what the interface asks for right after start-up.
core::Result<int64_t> first_query(db::Pool& pool) {
    return pool.with([](db::Conn& c) -> core::Result<int64_t> {
        int64_t rows = 0;
        TRY(
            c.for_each("SELECT id, title FROM sessions WHERE is_archived = 0 "
                       "ORDER BY is_pinned DESC, recency_at_ms DESC, id DESC LIMIT 50",
                       {}, [&](const db::Row&) -> core::Status {
                           ++rows;
                           return {};
                       }));
        return rows;
    });
}

// The measured step: open the store at `path` and answer the first query; closing it is not
// measured. False (the run skipped) when the store does not open.
bool open_and_query(benchmark::State& state, const std::filesystem::path& path) {
    auto pool = db::init_database(path);
    if (!pool) {
        state.SkipWithError(pool.error().full_text().c_str());
        return false;
    }
    auto rows = first_query(**pool);
    benchmark::DoNotOptimize(rows);
    // The clock must run again before returning, because the caller's loop goes on with it.
    state.PauseTiming();
    (*pool)->close();
    pool->reset();
    state.ResumeTiming();
    return true;
}

void BM_OpenEmptyStore(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration needs its own folder: a second open of the same path would find the
        // migrations already applied.
        state.PauseTiming();
        auto dir = std::make_unique<kestrune::test::TempDir>("kestrune-bench");
        state.ResumeTiming();
        if (!open_and_query(state, dir->path() / "kestrune.sqlite3")) return;
        // The pool is closed by now, so the folder is removed with no store open in it.
        state.PauseTiming();
        dir.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenEmptyStore)->Unit(benchmark::kMillisecond);

core::Status populate(db::Pool& pool, int64_t items) {
    // Integer division: 1,000,000 items give 100 per session; 25,500 give 2, the remainder being
    // dropped.
    const int64_t per_session = items / kSessions;
    return pool.write([&](db::Conn& c) -> core::Status {
        for (int s = 0; s < kSessions; ++s) {
            const std::string sid = "s-" + std::to_string(s);
            const std::string tid = "t-" + std::to_string(s);
            const std::string uid = "u-" + std::to_string(s);
            // One millisecond apart per session, so between sessions of equal is_pinned the order
            // in first_query is settled by recency_at_ms and never falls through to id.
            const int64_t t = 1'700'000'000'000 + s;
            // Parents go in first: the thread, turn and item rows below carry the ids of rows
            // inserted before them.
            TRY(
                c.execute("INSERT INTO sessions (id, title, created_at_ms, updated_at_ms, recency_at_ms) "
                          "VALUES (?, ?, ?, ?, ?)",
                          {sid, "Session " + std::to_string(s), t, t, t}));
            TRY(
                c.execute("INSERT INTO threads (id, session_id, kind, status, created_at_ms, updated_at_ms, "
                          "recency_at_ms) VALUES (?, ?, 'root', 'completed', ?, ?, ?)",
                          {tid, sid, t, t, t}));
            TRY(
                c.execute("INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms) "
                          "VALUES (?, ?, 0, 'completed', ?)",
                          {uid, tid, t}));
            for (int64_t i = 0; i < per_session; ++i) {
                TRY(
                    c.execute("INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, status, "
                              "content_json, created_at_ms, updated_at_ms) "
                              "VALUES (?, ?, ?, ?, ?, 'message', 'assistant', 'completed', ?, ?, ?)",
                              {"i-" + std::to_string(s) + "-" + std::to_string(i), sid, tid, uid, i,
                               std::string(R"({"parts":[{"type":"text","text":"a reply of modest length"}]})"), t, t}));
            }
        }
        return {};
    });
}

void BM_OpenPopulatedStore(benchmark::State& state) {
    kestrune::test::TempDir dir("kestrune-bench");
    const auto path = dir.path() / "kestrune.sqlite3";
    {
        // This untimed open applies the migrations, and the block ends with the pool closed, so
        // the timed opens start from a finished file.
        auto pool = db::init_database(path);
        if (!pool) {
            state.SkipWithError(pool.error().full_text().c_str());
            return;
        }
        if (auto st = populate(**pool, item_count()); !st) {
            state.SkipWithError(st.error().full_text().c_str());
            return;
        }
        (*pool)->close();
    }
    for (auto _ : state) {
        if (!open_and_query(state, path)) return;
    }
    state.counters["items"] = static_cast<double>(item_count());
    state.counters["sessions"] = kSessions;
}
// The fixed count makes the library call the function once per repetition. Left to choose, it
// would call it again with growing iteration counts, and each call would fill a new store.
BENCHMARK(BM_OpenPopulatedStore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
