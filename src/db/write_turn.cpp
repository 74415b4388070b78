#include "db/write_turn.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/error.hpp"

namespace kestrune::db {

std::string write_turn_timed_out_text(std::chrono::milliseconds limit) {
    return fmt::format("pool timed out after {}ms waiting for its turn to write", limit.count());
}

core::Result<WriteTurn::Hold> WriteTurn::take() {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (owner_ == self) {
        ++depth_;
        return Hold(this);
    }
    if (owner_ == std::thread::id() && queue_.empty()) {
        owner_ = self;
        depth_ = 1;
        return Hold(this);
    }
    // Each waiter is woken by itself when the turn is handed to it, not the whole queue at every
    // hand-over.
    Waiter waiter;
    waiter.thread = self;
    queue_.push_back(&waiter);
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    if (!waiter.woken.wait_until(lock, deadline, [&] { return waiter.granted; })) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &waiter));
        return std::unexpected(core::Error(write_turn_timed_out_text(limit_)).with_kind(std::string(kPoolTimeoutKind)));
    }
    return Hold(this);
}

WriteTurn::Hold WriteTurn::try_take() {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    if (owner_ == self) {
        ++depth_;
        return Hold(this);
    }
    if (owner_ != std::thread::id() || !queue_.empty()) return Hold();
    owner_ = self;
    depth_ = 1;
    return Hold(this);
}

std::size_t WriteTurn::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void WriteTurn::leave() {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    if (queue_.empty()) {
        owner_ = std::thread::id();
        return;
    }
    // Handed straight to the longest waiting thread: nobody arriving meanwhile can take it first.
    Waiter* next = queue_.front();
    queue_.pop_front();
    owner_ = next->thread;
    depth_ = 1;
    next->granted = true;
    // Under the lock: the waiter cannot return (and its Waiter go) before this notify is done.
    next->woken.notify_one();
}

}  // namespace kestrune::db
