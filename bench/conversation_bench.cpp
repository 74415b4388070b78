// The conversation store under load: append_item throughput (one write transaction per item,
// WAL, with a text part row each), alone and from several writer threads at once, and paging the newest 100 items of a thread that holds
// 1,000,000 items (the fixture is written in one bulk transaction). KESTRUNE_BENCH_ITEMS
// overrides the size of the big thread.
#include <benchmark/benchmark.h>

#include "core/allocator.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "support/temp_dir.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;

namespace {

int64_t big_thread_items() {
    return kestrune::bench::env_count("KESTRUNE_BENCH_ITEMS", 1'000, 1'000'000);
}

// A store with one session, its root thread and one turn.
struct ConversationFixture : kestrune::bench::BenchStore {
    db::Session session;
    db::Turn turn;

    ConversationFixture() : BenchStore("kestrune-bench") {
        if (!pool) return;
        auto s = db::create_session(*pool, db::NewSession{.title = "bench"});
        if (!s) {
            error = s.error().full_text();
            return;
        }
        session = *s;
        auto t = db::create_turn(*pool, *session.root_thread_id);
        if (!t) {
            error = t.error().full_text();
            return;
        }
        turn = *t;
    }
};

// A short completed answer of the fixture's turn.
db::NewItem answer_item(const ConversationFixture& fx) {
    db::NewItem in;
    in.session_id = fx.session.id;
    in.thread_id = fx.turn.thread_id;
    in.turn_id = fx.turn.id;
    in.kind = db::ItemKind::Message;
    in.role = db::ItemRole::Assistant;
    in.status = db::ItemStatus::Completed;
    in.content_json = R"({"parts":[{"type":"text","text":"The quick brown fox jumps over the lazy dog."}]})";
    return in;
}

void BM_AppendItem(benchmark::State& state) {
    ConversationFixture fx;
    if (!fx.error.empty()) {
        state.SkipWithError(fx.error.c_str());
        return;
    }
    const db::NewItem in = answer_item(fx);
    for (auto _ : state) {
        auto item = db::append_item(*fx.pool, in);
        if (!item) {
            state.SkipWithError(item.error().full_text().c_str());
            return;
        }
        benchmark::DoNotOptimize(item->ordinal);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendItem)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Appends from `writers` threads at once to the one thread of the fixture (agents of a team
// writing side by side), each thread making kEachWriter appends per round: the store's write
// throughput when writers meet. Read items/s against the same program built from an earlier tree.
void BM_AppendItemConcurrent(benchmark::State& state) {
    constexpr int kEachWriter = 40;
    const auto writers = static_cast<int>(state.range(0));
    ConversationFixture fx;
    if (!fx.error.empty()) {
        state.SkipWithError(fx.error.c_str());
        return;
    }
    const db::NewItem in = answer_item(fx);
    for (auto _ : state) {
        std::mutex failure_mutex;
        std::string failure;
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEachWriter; ++i) {
                    auto item = db::append_item(*fx.pool, in);
                    if (!item) {
                        std::lock_guard lock(failure_mutex);
                        if (failure.empty()) failure = item.error().full_text();
                        return;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * writers * kEachWriter);
}
BENCHMARK(BM_AppendItemConcurrent)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the heap settings the app makes at start. The settings last for the rest of the
// process, so this runs after every other benchmark of this program: read its items/s against
// BM_AppendItem's of the same run.
void BM_AppendItemTunedHeap(benchmark::State& state) {
    static const bool tuned = (core::tune_allocator(), true);
    benchmark::DoNotOptimize(tuned);
    BM_AppendItem(state);
}

// Writes `count` items into the fixture's thread in one transaction, reusing one cached statement.
core::Status fill_thread(ConversationFixture& fx, int64_t count) {
    return fx.pool->write([&](db::Conn& c) -> core::Status {
        const std::string content = R"({"parts":[{"type":"text","text":"filler item of the big thread"}]})";
        for (int64_t n = 1; n <= count; ++n) {
            TRY(
                c.execute("INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, status, "
                          "content_json, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 'message', 'assistant', "
                          "'none', 'completed', ?, ?, ?)",
                          {core::new_uuid_v7(), fx.session.id, fx.turn.thread_id, fx.turn.id, n, content, n, n}));
        }
        return {};
    });
}

// Built once for the paging benchmarks; its folder goes away when the program ends.
ConversationFixture* big_thread() {
    static std::unique_ptr<ConversationFixture> fx = [] {
        auto f = std::make_unique<ConversationFixture>();
        if (f->error.empty()) {
            if (auto filled = fill_thread(*f, big_thread_items()); !filled) f->error = filled.error().full_text();
        }
        return f;
    }();
    return fx.get();
}

void BM_PageLatest100(benchmark::State& state) {
    auto* fx = big_thread();
    if (!fx->error.empty()) {
        state.SkipWithError(fx->error.c_str());
        return;
    }
    for (auto _ : state) {
        auto page = db::list_recent_items(*fx->pool, fx->turn.thread_id, 100);
        if (!page || page->size() != 100) {
            state.SkipWithError(page ? "short page" : page.error().full_text().c_str());
            return;
        }
        benchmark::DoNotOptimize(page->front().ordinal);
    }
    state.counters["thread_items"] = static_cast<double>(big_thread_items());
}
BENCHMARK(BM_PageLatest100)->Unit(benchmark::kMicrosecond);

// The next page forward from the middle of the same thread (cursor paging).
void BM_PageAfterMiddle100(benchmark::State& state) {
    auto* fx = big_thread();
    if (!fx->error.empty()) {
        state.SkipWithError(fx->error.c_str());
        return;
    }
    const auto middle = static_cast<int32_t>(big_thread_items() / 2);
    for (auto _ : state) {
        auto page = db::list_items_after(*fx->pool, fx->turn.thread_id, middle, 100);
        if (!page || page->size() != 100) {
            state.SkipWithError(page ? "short page" : page.error().full_text().c_str());
            return;
        }
        benchmark::DoNotOptimize(page->front().ordinal);
    }
}
BENCHMARK(BM_PageAfterMiddle100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK(BM_AppendItemTunedHeap)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
