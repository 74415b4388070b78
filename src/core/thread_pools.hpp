// The runtime's thread pools. Work runs on plain threads: an elastic task pool for command bodies
// and background tasks, and a blocking pool for file, git and process work. A pool grows whenever
// a task arrives and every thread is busy (busy includes blocked on a model call or a child
// process), so two long turns never starve a short command; threads beyond the kept minimum retire
// after a spell of idleness. A pool task must never block waiting for another task of the same
// pool. Queueing and waking take no lock shared by all callers, so many threads handing work over
// at once do not queue up behind one another, and a hand-over wakes one sleeping thread, never
// all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // otherwise ignored. Takes no lock unless a thread has to be started: the queue is lock-free
    // and an idle thread is woken through a semaphore.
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
    // Tasks handed over and not finished yet, queued or being run (a task counts until what it
    // captured is let go).
    size_t unfinished_count() const;
    // The most threads alive at once since the pool was made.
    size_t peak_thread_count() const;
    const PoolOptions& options() const { return options_; }

private:
    // A bounded multi-producer multi-consumer ring (each cell carries a sequence number telling
    // whether it is free for the next push or holds a task for the next pop); tasks beyond its
    // room wait in a locked overflow list, which only a burst of thousands of queued tasks reaches.
    class TaskQueue {
    public:
        explicit TaskQueue(size_t capacity);
        void push(std::function<void()> task);
        bool pop(std::function<void()>& task);
        size_t size() const { return size_.load(); }

    private:
        struct Cell {
            std::atomic<size_t> sequence;
            std::function<void()> task;
        };
        bool try_push_ring(std::function<void()>& task);
        bool try_pop_ring(std::function<void()>& task);

        const size_t mask_;
        std::unique_ptr<Cell[]> cells_;
        alignas(64) std::atomic<size_t> head_{0};  // next pop
        alignas(64) std::atomic<size_t> tail_{0};  // next push
        alignas(64) std::atomic<size_t> size_{0};
        std::atomic<size_t> overflow_count_{0};
        std::mutex overflow_mu_;
        std::deque<std::function<void()>> overflow_;
    };

    // The wake-ups idle threads wait for: a count over one futex word. A release wakes as many
    // sleepers as it adds (and makes no system call when none sleeps); a waiter sleeps in the
    // kernel until then or its limit. (libstdc++'s counting_semaphore wakes every sleeper on each
    // release and sends the ones that lose the race into a loop of yields and growing sleeps,
    // which costs a hand-over far more than the task it carries.)
    class Wakeups {
    public:
        void release(std::uint32_t count = 1);
        void acquire();
        // False when `limit` passed with no wake-up to take.
        bool try_acquire_for(std::chrono::milliseconds limit);

    private:
        bool try_take();
        std::atomic<std::uint32_t> count_{0};
        std::atomic<std::uint32_t> sleepers_{0};
    };

    void worker_main();
    // Runs one task, logging what it throws.
    void run_task(std::function<void()>& task);
    // Wakes one idle thread if there is one; false when every thread is busy.
    bool claim_idle();
    // Leaves the idle count after a wait that took no wake-up; false when a spawn claimed this
    // thread meanwhile (its wake-up is then taken).
    bool leave_idle();
    bool start_thread();
    void join_finished();

    const PoolOptions options_;
    TaskQueue queue_;
    Wakeups wakeups_;
    // Idle threads not yet claimed by a spawn.
    std::atomic<size_t> idle_{0};
    std::atomic<size_t> live_{0};
    std::atomic<size_t> unfinished_{0};
    std::atomic<size_t> peak_{0};
    std::atomic<size_t> started_{0};
    // Spawns between their shutdown check and their push: the shutdown waits them out, so no
    // task lands in a queue nobody reads any more.
    std::atomic<size_t> spawning_{0};
    std::atomic<bool> stopping_{false};
    // Thread handles only: taken when a thread starts, retires or the pool shuts down.
    mutable std::mutex threads_mu_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;  // retired threads waiting to be joined
    std::atomic<bool> has_finished_{false};
};

// The process-wide pools, made on first use.
TaskPool& tasks();
TaskPool& blocking();
// Shuts both process-wide pools down, then the timer thread (application exit).
void shutdown();

// How many processors the calling thread may run on (its affinity mask, which `taskset` and
// container limits narrow), at least 1; the machine's count when the mask cannot be read.
size_t usable_cores();

}  // namespace kestrune::core::runtime
