// Runtime primitives: channel throughput under back-pressure and task-pool round-trip latency.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/channel.hpp"
#include "core/thread_pools.hpp"

namespace {

// One producer, one consumer, a channel of the given capacity (128 is the streaming model call's).
void BM_ChannelThroughput(benchmark::State& state) {
    const size_t capacity = static_cast<size_t>(state.range(0));
    constexpr int kItems = 100000;
    for (auto _ : state) {
        kestrune::core::BoundedChannel<int> ch(capacity);
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) ch.send(i);
            ch.close();
        });
        long long sum = 0;
        while (auto v = ch.recv()) sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(16)->Arg(128)->UseRealTime();

// Submit a task and wait for its result: the latency a command body sees on a warm pool.
void BM_TaskPoolRoundTrip(benchmark::State& state) {
    kestrune::core::runtime::TaskPool pool({"bench", 2, 64, std::chrono::milliseconds(10000)});
    for (auto _ : state) {
        auto f = pool.submit([] { return 1; });
        benchmark::DoNotOptimize(f.get());
    }
}
BENCHMARK(BM_TaskPoolRoundTrip)->UseRealTime();

// A burst of small tasks spawned at once, until the last one has run.
void BM_TaskPoolBurst(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    kestrune::core::runtime::TaskPool pool({"bench", 4, 64, std::chrono::milliseconds(10000)});
    for (auto _ : state) {
        std::mutex mu;
        std::condition_variable cv;
        int left = tasks;
        for (int i = 0; i < tasks; ++i) {
            pool.spawn([&] {
                std::lock_guard lock(mu);
                if (--left == 0) cv.notify_one();
            });
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return left == 0; });
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_TaskPoolBurst)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
