// The runtime's thread pools. Work runs on plain threads: an elastic task pool for command bodies
// and background tasks, and a blocking pool for file, git and process work. A pool grows whenever
// a task arrives and every thread is busy (busy includes blocked on a model call or a child
// process), so two long turns never starve a short command; threads beyond the kept minimum retire
// after a spell of idleness. A pool task must never block waiting for another task of the same
// pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::core::runtime {

struct PoolOptions {
    // Thread name prefix (shown by top/gdb; at most 15 bytes are kept with the number).
    std::string name = "pool";
    // Threads kept alive while idle (started on demand, never up front).
    size_t min_threads = 0;
    // Upper bound; beyond it tasks wait in order for a free thread.
    size_t max_threads = 512;
    // How long a thread above min_threads stays idle before it retires.
    std::chrono::milliseconds idle_timeout{10000};
};

class TaskPool {
public:
    explicit TaskPool(PoolOptions options);
    ~TaskPool();  // shutdown()
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues a task; false (task dropped) after shutdown began. A task that throws is logged and
    // otherwise ignored.
    bool spawn(std::function<void()> task);

    // Queues a callable and returns the future of its result (its exception travels through the
    // future). After shutdown the future reports a broken promise.
    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        spawn([task] { (*task)(); });
        return future;
    }

    // Stops taking tasks, lets the queued and running ones finish, and joins every thread. Safe to
    // call more than once. Cancel long work first: this waits for it.
    void shutdown();

    bool is_shut_down() const;
    size_t thread_count() const;
    size_t idle_count() const;
    size_t queued_count() const;
    // The most threads alive at once since the pool was made.
    size_t peak_thread_count() const;
    const PoolOptions& options() const { return options_; }

private:
    void worker_main();
    void start_thread_locked();
    void join_finished();

    const PoolOptions options_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;  // retired threads waiting to be joined
    size_t idle_ = 0;
    size_t peak_ = 0;
    size_t started_ = 0;
    bool stopping_ = false;
};

// The process-wide pools, made on first use.
TaskPool& tasks();
TaskPool& blocking();
// Shuts both process-wide pools down (application exit).
void shutdown();

}  // namespace kestrune::core::runtime
