// The tray's reads and its coalesced requests.
//   BM_LoadRecentSessions      load_recent_sessions (the running and the recent query) on a store
//                              of 10,000 sessions and 100,000 threads, ten of them running; the
//                              session commands that create, rename, archive or delete await it.
//                              Yardstick in the same run: one session read by its id (get_session).
//                              Counters: load_over_get_session, load_us.
//   BM_RequestTrayRefreshBurst 1,000 request_tray_refresh calls spread over 8 threads against a
//                              refresher whose rebuild only counts. Yardstick: the same threads
//                              taking and releasing one shared mutex 1,000 times. Counters:
//                              rebuilds (per burst; one is the aim), request_ns,
//                              request_over_mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/recent_sessions.hpp"
#include "db/repository/session.hpp"
#include "desktop/tray_refresher.hpp"
#include "support/temp_store.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;

namespace {

constexpr int kSessions = 10'000;
constexpr int kThreadsPerSession = 10;

struct TrayStore {
    kestrune::test::TempStore store;
    std::string some_session;
    std::string error;

    TrayStore() {
        if (!store.ok()) {
            error = store.error();
            return;
        }
        auto filled = store.pool().write([&](db::Conn& c) -> core::Status {
            for (int s = 0; s < kSessions; ++s) {
                const std::string id = core::new_uuid_v7();
                if (s == kSessions / 2 + 1) some_session = id;
                TRY(c.execute("INSERT INTO sessions (id, title, created_at_ms, updated_at_ms, recency_at_ms, is_deleted) "
                              "VALUES (?, ?, ?, ?, ?, ?)",
                              {id, "Session " + std::to_string(s), int64_t{s}, int64_t{s}, int64_t{s}, s % 50 == 0}));
                for (int t = 0; t < kThreadsPerSession; ++t) {
                    // Every thousandth session has one thread running.
                    const bool running = t == 0 && s % 1000 == 7;
                    TRY(c.execute("INSERT INTO threads (id, session_id, kind, status, created_at_ms, updated_at_ms, "
                                  "recency_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                  {core::new_uuid_v7(), id, t == 0 ? "root" : "subagent",
                                   running ? "running" : "completed", int64_t{s}, int64_t{s}, int64_t{s * 10 + t}}));
                }
            }
            return core::ok();
        });
        if (!filled) error = filled.error().full_text();
    }
};

TrayStore& tray_store() {
    static TrayStore store;
    return store;
}

void BM_LoadRecentSessions(benchmark::State& state) {
    auto& s = tray_store();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    double load_ns = 0, get_ns = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        auto lists = db::load_recent_sessions(s.store.pool());
        const auto b = std::chrono::steady_clock::now();
        auto one = db::get_session(s.store.pool(), s.some_session);
        const auto c = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lists);
        benchmark::DoNotOptimize(one);
        if (lists.running.size() != 10 || lists.recent.size() != 10 || !one || !*one) {
            const std::string what = "unexpected rows: " + std::to_string(lists.running.size()) + " running, " +
                                     std::to_string(lists.recent.size()) + " recent, " +
                                     (one ? (*one ? "session read" : "no session") : one.error().full_text());
            state.SkipWithError(what.c_str());
            return;
        }
        load_ns += std::chrono::duration<double, std::nano>(b - a).count();
        get_ns += std::chrono::duration<double, std::nano>(c - b).count();
        ++rounds;
    }
    state.counters["load_us"] = load_ns / rounds / 1000.0;
    state.counters["load_over_get_session"] = load_ns / get_ns;
}
BENCHMARK(BM_LoadRecentSessions)->Unit(benchmark::kMillisecond)->Iterations(50);

// Runs `per_thread` calls of `fn` on each of 8 threads started together; the wall time in ns.
template <class F>
double on_eight_threads(int per_thread, F fn) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) fn();
        });
    const auto a = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
}

void BM_RequestTrayRefreshBurst(benchmark::State& state) {
    constexpr int kCalls = 1000;
    kestrune::desktop::TrayRefresher refresher;
    std::atomic<int> rebuilt{0};
    refresher.set_rebuild([&] {
        rebuilt.fetch_add(1);
        return core::ok();
    });
    std::mutex shared;
    double request_ns = 0, mutex_ns = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const auto before = refresher.delayed_rebuilds();
        request_ns += on_eight_threads(kCalls / 8, [&] { refresher.request(); });
        mutex_ns += on_eight_threads(kCalls / 8, [&] { std::lock_guard lock(shared); });
        // The burst's one rebuild, half a second on.
        if (!refresher.wait_delayed_rebuilds(before + 1, std::chrono::seconds(30))) {
            state.SkipWithError("no rebuild");
            return;
        }
        ++rounds;
    }
    state.counters["rebuilds"] = static_cast<double>(rebuilt.load()) / rounds;
    state.counters["request_ns"] = request_ns / rounds / kCalls;
    state.counters["request_over_mutex"] = request_ns / mutex_ns;
}
BENCHMARK(BM_RequestTrayRefreshBurst)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
