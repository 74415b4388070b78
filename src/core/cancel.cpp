#include "core/cancel.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestrune::core {

struct CancellationToken::State {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
    uint64_t next_id = 1;
    // Ordered by id, which is registration order.
    std::map<uint64_t, std::function<void()>> callbacks;
    // The callback cancel() is running right now (0 when none) and the thread running it, so
    // remove_callback can wait for it without deadlocking when called from inside it.
    uint64_t running_id = 0;
    std::thread::id running_thread;

    // A child token unregisters itself from its parent when its last handle goes away, so a
    // long-lived parent does not collect callbacks of children that are long gone.
    std::weak_ptr<State> parent;
    uint64_t parent_callback = 0;

    ~State() {
        if (auto p = parent.lock()) CancellationToken(p).remove_callback(parent_callback);
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.cancelled.load(std::memory_order_relaxed)) return;
    s.cancelled.store(true, std::memory_order_release);
    s.running_thread = std::this_thread::get_id();
    s.cv.notify_all();
    while (!s.callbacks.empty()) {
        auto it = s.callbacks.begin();
        uint64_t id = it->first;
        std::function<void()> callback = std::move(it->second);
        s.callbacks.erase(it);
        s.running_id = id;
        lock.unlock();
        try {
            callback();
        } catch (...) {
            // A throwing callback must not keep the others from running.
        }
        // Destroy captured state before waking a waiting remove_callback.
        callback = nullptr;
        lock.lock();
        s.running_id = 0;
        s.cv.notify_all();
    }
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (!s.cancelled.load(std::memory_order_relaxed)) {
            uint64_t id = s.next_id++;
            s.callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    try {
        callback();
    } catch (...) {
    }
    return 0;
}

void CancellationToken::remove_callback(uint64_t id) const {
    if (id == 0) return;
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.callbacks.erase(id) > 0) return;
    if (s.running_thread == std::this_thread::get_id()) return;
    s.cv.wait(lock, [&] { return s.running_id != id; });
}

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<State>();
    std::weak_ptr<State> weak_child = child_state;
    child_state->parent = state_;
    uint64_t id = on_cancel([weak_child] {
        if (auto c = weak_child.lock()) CancellationToken(std::move(c)).cancel();
    });
    {
        std::lock_guard lock(child_state->mu);
        child_state->parent_callback = id;
    }
    return CancellationToken(std::move(child_state));
}

bool CancellationToken::sleep_for(std::chrono::milliseconds duration) const {
    // Very long durations would overflow the deadline arithmetic inside wait_for.
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    if (duration > kLongest) duration = kLongest;
    State& s = *state_;
    std::unique_lock lock(s.mu);
    return s.cv.wait_for(lock, duration, [&] { return s.cancelled.load(std::memory_order_relaxed); });
}

}  // namespace kestrune::core
