/*
 * Runs queued callables on threads that grow in number under load and shrink when idle. spawn
 * queues a task, then wakes a waiting worker or starts another; worker_main takes tasks in order
 * and retires after a long enough idle wait. One mutex guards the queue, handles and counters, and
 * is released while a task runs or a thread is joined. Retired threads leave their handles in
 * finished_ for the next spawn or the shutdown to join.
 */
#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "core/log.hpp"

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
    // With a maximum of 0 no thread would start and queued tasks would never run. The maximum is
    // settled first because the minimum is cut to it: minimum 4 with maximum 0 gives 1 and 1.
    if (options.max_threads == 0) options.max_threads = 1;
    if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
    return options;
}

}  // namespace

TaskPool::TaskPool(PoolOptions options) : options_(runtime_normalized(std::move(options))) {}

TaskPool::~TaskPool() {
    shutdown();
}

bool TaskPool::spawn(std::function<void()> task) {
    if (!task) return false;
    // Must come before the lock: join_finished takes mu_ itself, and the mutex is not recursive.
    join_finished();
    std::lock_guard lock(mu_);
    if (stopping_) {
        log::warn(kRuntimeLogTarget, "task refused: pool is shutting down", {{"pool", options_.name}});
        return false;
    }
    queue_.push_back(std::move(task));
    // Every idle thread takes one task when it wakes; start a thread when the queue holds more
    // tasks than there are idle threads to take them.
    if (queue_.size() > idle_ && threads_.size() < options_.max_threads) {
        // With one idle thread, a first task gives 1 > 1 and only wakes it; a second arriving
        // before it wakes gives 2 > 1 and starts a thread.
        start_thread_locked();
    } else {
        wake_.notify_one();
    }
    return true;
}

void TaskPool::start_thread_locked() {
    // The caller holds mu_, which worker_main needs first, so the handle is in threads_ before the
    // new thread can look for it.
    std::thread t([this] { worker_main(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
    peak_ = std::max(peak_, threads_.size());
}

void TaskPool::worker_main() {
    {
        std::string name;
        {
            std::lock_guard lock(mu_);
            name = options_.name + "-" + std::to_string(++started_);
        }
        // Linux refuses thread names over 15 bytes, so kst-blocking-100 is cut to kst-blocking-10.
        if (name.size() > 15) name.resize(15);
        pthread_setname_np(pthread_self(), name.c_str());
    }
    std::unique_lock lock(mu_);
    for (;;) {
        // Tested before stopping_, so tasks already queued still run after shutdown begins.
        if (!queue_.empty()) {
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                log::error(kRuntimeLogTarget, "task failed with an exception",
                           {{"pool", options_.name}, {"error", e.what()}});
            } catch (...) {
                log::error(kRuntimeLogTarget, "task failed with an exception", {{"pool", options_.name}});
            }
            // Release whatever the task captured before taking the lock again.
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) return;
        ++idle_;
        bool woken = wake_.wait_for(lock, options_.idle_timeout, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        // Checked and erased under one lock, so threads timing out together cannot undercut the
        // minimum: with 3 threads and a minimum of 2, the first leaves and the second waits again.
        if (!woken && !stopping_ && threads_.size() > options_.min_threads) {
            // Retire: hand our own handle to whoever joins next (a spawn or the shutdown).
            auto self = threads_.find(std::this_thread::get_id());
            if (self != threads_.end()) {
                finished_.push_back(std::move(self->second));
                threads_.erase(self);
            }
            return;
        }
    }
}

void TaskPool::join_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mu_);
        if (finished_.empty()) return;
        done.swap(finished_);
    }
    for (auto& t : done) {
        if (t.joinable()) t.join();
    }
}

void TaskPool::shutdown() {
    std::vector<std::thread> all;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        wake_.notify_all();
        // Handles are taken out here and joined after the lock is released, because workers need
        // mu_ to drain the queue. A later call finds none left to join.
        for (auto& [id, t] : threads_) all.push_back(std::move(t));
        threads_.clear();
        for (auto& t : finished_) all.push_back(std::move(t));
        finished_.clear();
    }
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
    std::lock_guard lock(mu_);
    return stopping_;
}

size_t TaskPool::thread_count() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

size_t TaskPool::idle_count() const {
    std::lock_guard lock(mu_);
    return idle_;
}

size_t TaskPool::queued_count() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

size_t TaskPool::peak_thread_count() const {
    std::lock_guard lock(mu_);
    return peak_;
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
    // This pool goes first, so its last tasks can still spawn into the blocking pool while they
    // drain.
    tasks().shutdown();
    blocking().shutdown();
}

}  // namespace kestrune::core::runtime
