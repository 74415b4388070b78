#include "core/timers.hpp"

#include <pthread.h>

#include <exception>

#include "core/log.hpp"

namespace kestrune::core::runtime {

Timers::~Timers() {
    shutdown();
}

uint64_t Timers::schedule(Clock::time_point at, std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    const uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(at, id), std::move(f));
    when_.emplace(id, at);
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { thread_main(); });
    } else if (queue_.begin()->first.second == id) {
        // The new timer is the earliest: the thread sleeps until a later time.
        wake_.notify_one();
    }
    return id;
}

bool Timers::cancel(uint64_t id) {
    if (id == 0) return false;
    std::unique_lock lock(mu_);
    if (auto it = when_.find(id); it != when_.end()) {
        queue_.erase(std::make_pair(it->second, id));
        when_.erase(it);
        return true;
    }
    if (running_ == id && std::this_thread::get_id() != timer_thread_) {
        finished_.wait(lock, [&] { return running_ != id; });
    }
    return false;
}

void Timers::shutdown() {
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        queue_.clear();
        when_.clear();
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

size_t Timers::pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void Timers::thread_main() {
    pthread_setname_np(pthread_self(), "kst-timers");
    std::unique_lock lock(mu_);
    timer_thread_ = std::this_thread::get_id();
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = queue_.begin();
        if (Clock::now() < first->first.first) {
            wake_.wait_until(lock, first->first.first);
            continue;
        }
        const uint64_t id = first->first.second;
        std::function<void()> f = std::move(first->second);
        queue_.erase(first);
        when_.erase(id);
        running_ = id;
        lock.unlock();
        try {
            f();
        } catch (const std::exception& e) {
            log::error("kestrune_core::runtime", "timer callback threw", {{"error", e.what()}});
        } catch (...) {
            log::error("kestrune_core::runtime", "timer callback threw");
        }
        f = nullptr;  // what it captured goes before a canceller is told it finished
        lock.lock();
        running_ = 0;
        finished_.notify_all();
    }
}

Timers& timers() {
    static Timers instance;
    return instance;
}

}  // namespace kestrune::core::runtime
