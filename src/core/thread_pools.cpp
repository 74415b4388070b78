#include "core/thread_pools.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>

#include "core/log.hpp"
#include "core/timers.hpp"

namespace kestrune::core::runtime {

namespace {

constexpr std::string_view kRuntimeLogTarget = "kestrune_core::runtime";

size_t runtime_default_workers() {
    unsigned n = std::thread::hardware_concurrency();
    return std::max<size_t>(2, n);
}

}  // namespace

namespace {

PoolOptions runtime_normalized(PoolOptions options) {
    if (options.max_threads == 0) options.max_threads = 1;
    if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
    return options;
}

}  // namespace

namespace {
// Room of the lock-free ring; a pool rarely holds more than a handful of queued tasks.
constexpr size_t kRingCapacity = 1024;
}  // namespace

TaskPool::TaskQueue::TaskQueue(size_t capacity) : mask_(capacity - 1), cells_(new Cell[capacity]) {
    for (size_t i = 0; i < capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool TaskPool::TaskQueue::try_push_ring(std::function<void()>& task) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
        cell = &cells_[pos & mask_];
        const size_t seq = cell->sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = tail_.load(std::memory_order_relaxed);
        }
    }
    cell->task = std::move(task);
    cell->sequence.store(pos + 1, std::memory_order_release);
    return true;
}

bool TaskPool::TaskQueue::try_pop_ring(std::function<void()>& task) {
    size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
        cell = &cells_[pos & mask_];
        const size_t seq = cell->sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
        if (diff == 0) {
            if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return false;  // empty
        } else {
            pos = head_.load(std::memory_order_relaxed);
        }
    }
    task = std::move(cell->task);
    cell->task = nullptr;
    cell->sequence.store(pos + mask_ + 1, std::memory_order_release);
    return true;
}

void TaskPool::TaskQueue::push(std::function<void()> task) {
    // Counted first, so the count never dips below zero when a pop overtakes this push.
    size_.fetch_add(1);
    // While tasks wait in the overflow list, newer ones join them there, so the order of arrival
    // holds: the ring (older) drains first.
    if (overflow_count_.load() == 0 && try_push_ring(task)) return;
    std::lock_guard lock(overflow_mu_);
    overflow_.push_back(std::move(task));
    overflow_count_.fetch_add(1);
}

bool TaskPool::TaskQueue::pop(std::function<void()>& task) {
    bool got = try_pop_ring(task);
    if (!got && overflow_count_.load() > 0) {
        std::lock_guard lock(overflow_mu_);
        if (!overflow_.empty()) {
            task = std::move(overflow_.front());
            overflow_.pop_front();
            overflow_count_.fetch_sub(1);
            got = true;
        }
    }
    if (got) size_.fetch_sub(1);
    return got;
}

namespace {

void futex_wake(std::atomic<std::uint32_t>& word, std::uint32_t count) {
    const int n = count > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// Sleeps while `word` holds `expected`, at most `limit` (none: no limit). A wake, a signal or a
// changed word all end it; the caller looks again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* limit) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

}  // namespace

bool TaskPool::Wakeups::try_take() {
    std::uint32_t count = count_.load(std::memory_order_relaxed);
    while (count > 0) {
        if (count_.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void TaskPool::Wakeups::release(std::uint32_t count) {
    count_.fetch_add(count, std::memory_order_seq_cst);
    // Pairs with a waiter counting itself before it sleeps: either the waiter sees the new count
    // when the kernel compares the word, or this sees the waiter and wakes it.
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(count_, count);
}

void TaskPool::Wakeups::acquire() {
    while (!try_take()) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (count_.load(std::memory_order_seq_cst) == 0) futex_wait(count_, 0, nullptr);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool TaskPool::Wakeups::try_acquire_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (try_take()) return true;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<std::time_t>(whole.count()),
                            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (count_.load(std::memory_order_seq_cst) == 0) futex_wait(count_, 0, &wait);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
}

TaskPool::TaskPool(PoolOptions options) : options_(runtime_normalized(std::move(options))), queue_(kRingCapacity) {}

TaskPool::~TaskPool() {
    shutdown();
}

bool TaskPool::spawn(std::function<void()> task) {
    if (!task) return false;
    spawning_.fetch_add(1);
    if (stopping_.load()) {
        spawning_.fetch_sub(1);
        log::warn(kRuntimeLogTarget, "task refused: pool is shutting down", {{"pool", options_.name}});
        return false;
    }
    join_finished();
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    queue_.push(std::move(task));
    // Pairs with the fence of a thread going idle: either it sees this task when it looks again,
    // or this sees it counted idle and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Every thread busy: a new one takes the task (beyond the bound it waits for a free thread).
    if (!claim_idle()) start_thread();
    spawning_.fetch_sub(1);
    return true;
}

bool TaskPool::claim_idle() {
    size_t idle = idle_.load();
    while (idle > 0) {
        if (idle_.compare_exchange_weak(idle, idle - 1)) {
            wakeups_.release();
            return true;
        }
    }
    return false;
}

bool TaskPool::leave_idle() {
    size_t idle = idle_.load();
    while (idle > 0) {
        if (idle_.compare_exchange_weak(idle, idle - 1)) return true;
    }
    // A spawn counted this thread as woken: take the wake-up it gives (it follows at once).
    wakeups_.acquire();
    return false;
}

bool TaskPool::start_thread() {
    std::lock_guard lock(threads_mu_);
    if (live_.load() >= options_.max_threads) return false;
    std::thread t([this] { worker_main(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
    const size_t live = live_.fetch_add(1) + 1;
    if (live > peak_.load()) peak_.store(live);
    return true;
}

void TaskPool::run_task(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kRuntimeLogTarget, "task failed with an exception", {{"pool", options_.name}, {"error", e.what()}});
    } catch (...) {
        log::error(kRuntimeLogTarget, "task failed with an exception", {{"pool", options_.name}});
    }
    // Release whatever the task captured before waiting for the next one.
    task = nullptr;
    unfinished_.fetch_sub(1, std::memory_order_release);
}

void TaskPool::worker_main() {
    {
        std::string name = options_.name + "-" + std::to_string(started_.fetch_add(1) + 1);
        if (name.size() > 15) name.resize(15);
        pthread_setname_np(pthread_self(), name.c_str());
    }
    std::function<void()> task;
    for (;;) {
        if (queue_.pop(task)) {
            run_task(task);
            continue;
        }
        if (stopping_.load()) {
            // Ends once no spawn can still add a task and the queue is drained.
            if (spawning_.load() == 0 && !queue_.pop(task)) return;
            if (task) {
                run_task(task);
            } else {
                std::this_thread::yield();
            }
            continue;
        }
        idle_.fetch_add(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (queue_.pop(task) || stopping_.load()) {
            leave_idle();
            if (task) run_task(task);
            continue;
        }
        if (wakeups_.try_acquire_for(options_.idle_timeout)) continue;
        if (!leave_idle()) continue;  // claimed just as the wait ended: there is work
        // Idle for the whole spell: retire, unless the pool is at its minimum or work came in.
        std::lock_guard lock(threads_mu_);
        if (stopping_.load() || live_.load() <= options_.min_threads || queue_.size() > 0) continue;
        auto self = threads_.find(std::this_thread::get_id());
        if (self == threads_.end()) continue;
        // Hand our own handle to whoever joins next (a spawn or the shutdown).
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
        live_.fetch_sub(1);
        has_finished_.store(true);
        return;
    }
}

void TaskPool::join_finished() {
    if (!has_finished_.load()) return;
    std::vector<std::thread> done;
    {
        std::lock_guard lock(threads_mu_);
        done.swap(finished_);
        has_finished_.store(false);
    }
    for (auto& t : done) {
        if (t.joinable()) t.join();
    }
}

void TaskPool::shutdown() {
    stopping_.store(true);
    // No task may arrive once the threads are told to drain and end.
    while (spawning_.load() != 0) std::this_thread::yield();
    std::vector<std::thread> all;
    {
        std::lock_guard lock(threads_mu_);
        for (auto& [id, t] : threads_) all.push_back(std::move(t));
        threads_.clear();
        for (auto& t : finished_) all.push_back(std::move(t));
        finished_.clear();
        has_finished_.store(false);
        live_.store(0);
    }
    // Wake every waiting thread; spare wake-ups are harmless once the pool is stopping.
    if (!all.empty()) wakeups_.release(static_cast<std::uint32_t>(all.size()));
    for (auto& t : all) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
            // Shut down from one of our own tasks: this thread cannot join itself; it ends on its
            // own once the task returns.
            log::warn(kRuntimeLogTarget, "pool shut down from its own thread", {{"pool", options_.name}});
            t.detach();
            continue;
        }
        t.join();
    }
}

bool TaskPool::is_shut_down() const {
    return stopping_.load();
}

size_t TaskPool::thread_count() const {
    return live_.load();
}

size_t TaskPool::idle_count() const {
    return idle_.load();
}

size_t TaskPool::queued_count() const {
    return queue_.size();
}

size_t TaskPool::unfinished_count() const {
    return unfinished_.load(std::memory_order_acquire);
}

size_t TaskPool::peak_thread_count() const {
    return peak_.load();
}

TaskPool& tasks() {
    static TaskPool pool(PoolOptions{"kst-task", runtime_default_workers(), 512, std::chrono::milliseconds(10000)});
    return pool;
}

TaskPool& blocking() {
    static TaskPool pool(PoolOptions{"kst-blocking", 0, 512, std::chrono::milliseconds(10000)});
    return pool;
}

void shutdown() {
    tasks().shutdown();
    blocking().shutdown();
    // Last: the tasks that just finished may still have settled their deadlines.
    timers().shutdown();
}

size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace kestrune::core::runtime
