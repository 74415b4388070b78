// BoundedChannel<T>: a blocking multi-producer/multi-consumer queue with a fixed capacity, so a
// fast producer (a streaming model call) is held back by a slow consumer instead of buffering
// without end. Either side may close it: senders then fail, receivers drain what is left.
//
// A channel with a single consumer that takes with recv_all may be paced (pace()): while values
// stream in, the consumer is woken once per window for all that gathered instead of once per
// send (core/wake_pacer.hpp). A single consumer may instead drain() it: each value is then handled
// where it is, by a sender's own thread as it sends while the consumer waits, so a stream of
// values wakes no consumer at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/wake_pacer.hpp"

namespace kestrune::core {

template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Queues a value, waiting while the channel is full. Returns false (and drops the value) once
    // the channel is closed or the token is cancelled (checked first, even when there is room).
    bool send(T value, const CancellationToken* cancel = nullptr) {
        return send_until(std::move(value), cancel, std::nullopt) == SendResult::sent;
    }

    enum class SendResult { sent, closed, cancelled, timed_out, full };

    // Like send, with a limit on the wait for room.
    SendResult send_for(T value, std::chrono::milliseconds limit, const CancellationToken* cancel = nullptr) {
        return send_until(std::move(value), cancel, deadline_after(limit));
    }

    // Queues a value only if there is room right now.
    SendResult try_send(T value) {
        std::unique_lock lock(mu_);
        if (closed_) return SendResult::closed;
        if (items_.size() >= capacity_) return SendResult::full;
        items_.push_back(std::move(value));
        wake_consumer_locked(lock, false);
        return SendResult::sent;
    }

    // Queues every value of `values` in order under one lock and one wake-up, waiting while the
    // channel is full (a batch may take it past its capacity by less than the batch's size, so a
    // producer handing over what one read brought never splits it). Returns false (and drops the
    // values) like send. `values` is left empty.
    bool send_all(std::vector<T>& values, const CancellationToken* cancel = nullptr) {
        if (values.empty()) return !is_closed();
        std::unique_lock lock(mu_);
        auto ready = [&] { return closed_ || items_.size() < capacity_; };
        bool ok = wait_locked(lock, not_full_, cancel, std::nullopt, ready) && !closed_;
        if (ok) {
            for (auto& v : values) items_.push_back(std::move(v));
            wake_consumer_locked(lock, true);
        }
        values.clear();
        return ok;
    }

    // Takes every queued value (appended to `out`) under one lock and one wake-up, waiting while
    // the channel is empty. False once the channel is closed and drained, when the token is
    // cancelled (values stay queued) or when the limit passes. On a paced channel, while values
    // stream in, it first sleeps out the pacing window (cut short by a close, the token, the limit
    // or a backlog of half the capacity) and then takes all that gathered.
    bool recv_all(std::deque<T>& out, const CancellationToken* cancel = nullptr,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        std::unique_lock lock(mu_);
        const Deadline deadline = limit ? deadline_after(*limit) : Deadline{};
        if (auto until = pacer_.gather_until(); until && !closed_) {
            const Deadline sleep_until = deadline ? std::min(*until, *deadline) : *until;
            gathering_ = true;
            wait_locked(lock, not_empty_, cancel, sleep_until, [&] { return closed_ || items_.size() >= backlog(); });
            gathering_ = false;
            if (cancel && cancel->is_cancelled()) return false;
            if (items_.empty()) pacer_.found_nothing();
        }
        auto ready = [&] { return closed_ || !items_.empty(); };
        if (!wait_locked(lock, not_empty_, cancel, deadline, ready)) return false;
        if (items_.empty()) return false;
        for (auto& v : items_) out.push_back(std::move(v));
        items_.clear();
        not_full_.notify_all();
        if (pacer_.window().count() > 0) pacer_.took(WakePacer::Clock::now());
        return true;
    }

    // The one consumer's other way to take values: `handle(value)` runs for each value, in order
    // and one at a time, on whichever thread has it: this one for the values it finds queued, and,
    // while this one waits, the thread of a send, which runs it for what it sent (and whatever
    // came meanwhile) before it returns. A stream of values thus wakes no consumer: the sender is
    // awake anyway, and a slow `handle` holds it back as a full channel would. Returns once
    // `handle` answers false (the rest of what it was given is dropped), once the channel is
    // closed and every value handled, or when `keep_waiting()`, asked each `watch` that passes
    // without a value, answers false. No thread runs `handle` any more once this returns.
    template <class Handle, class KeepWaiting>
    void drain(Handle&& handle, std::chrono::milliseconds watch, KeepWaiting&& keep_waiting) {
        std::function<bool(T&)> handler = [&handle](T& value) -> bool { return handle(value); };
        std::unique_lock lock(mu_);
        handler_ = &handler;
        stopped_ = false;
        for (;;) {
            if (stopped_) break;
            if (!items_.empty() && !handling_) {
                handle_queued_locked(lock);
                continue;
            }
            if (closed_ && items_.empty() && !handling_) break;
            const bool woken = not_empty_.wait_for(
                lock, watch, [&] { return stopped_ || (!handling_ && (!items_.empty() || closed_)); });
            if (woken) continue;
            lock.unlock();
            const bool go_on = keep_waiting();
            lock.lock();
            if (!go_on) break;
        }
        // A sender that is running the handler right now finishes it before this returns.
        handler_ = nullptr;
        not_empty_.wait(lock, [&] { return !handling_; });
    }

    // Paces the channel's one consumer (see the top of this file); set before values flow.
    void pace(std::chrono::milliseconds window) {
        std::lock_guard lock(mu_);
        pacer_ = WakePacer(window);
    }

    // Takes the next value, waiting while the channel is empty. nullopt once the channel is
    // closed and drained, or once the token is cancelled (values still queued stay queued).
    std::optional<T> recv(const CancellationToken* cancel = nullptr) { return recv_until(cancel, std::nullopt); }

    // Like recv with a limit on the wait; nullopt also when the limit passes (is_closed() tells
    // the two apart).
    std::optional<T> recv_for(std::chrono::milliseconds limit, const CancellationToken* cancel = nullptr) {
        return recv_until(cancel, deadline_after(limit));
    }

    // Takes the next value only if one is queued.
    std::optional<T> try_recv() {
        std::lock_guard lock(mu_);
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return value;
    }

    // No more sends; queued values can still be received. Wakes every waiter.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Closed and nothing left to receive.
    bool is_finished() const {
        std::lock_guard lock(mu_);
        return closed_ && items_.empty();
    }
    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    size_t capacity() const { return capacity_; }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // A limit so long that the deadline arithmetic would overflow means no limit.
    static Deadline deadline_after(std::chrono::milliseconds limit) {
        if (limit > std::chrono::hours(24 * 365)) return std::nullopt;
        return std::chrono::steady_clock::now() + limit;
    }

    // Waits on cv until ready() holds, the deadline passes or the token is cancelled; false when it
    // ends for any reason but ready(). A cancelled token fails at once, even with a value or room
    // available, so a cancelled party stops exchanging values. A cancel wakes the waiter through a
    // callback that takes the channel lock, so the wake-up cannot slip between the waiter's check
    // and its sleep. The callback is registered only when a wait is actually needed, and
    // unregistered with the lock released (remove_callback may wait for a callback that is itself
    // waiting for this lock).
    template <class Ready>
    bool wait_locked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const CancellationToken* cancel,
                     const Deadline& deadline, Ready ready) {
        auto cancelled = [&] { return cancel && cancel->is_cancelled(); };
        if (cancelled()) return false;
        if (ready()) return true;
        uint64_t callback = 0;
        if (cancel) {
            lock.unlock();
            callback = cancel->on_cancel([this] {
                std::lock_guard inner(mu_);
                not_empty_.notify_all();
                not_full_.notify_all();
            });
            lock.lock();
        }
        auto stop = [&] { return ready() || cancelled(); };
        if (deadline) {
            cv.wait_until(lock, *deadline, stop);
        } else {
            cv.wait(lock, stop);
        }
        if (cancel) {
            lock.unlock();
            cancel->remove_callback(callback);
            lock.lock();
        }
        if (!cancelled() && ready()) return true;
        // This waiter may have taken a notify_one meant for whoever uses the value or the room.
        if (ready()) cv.notify_one();
        return false;
    }

    SendResult send_until(T value, const CancellationToken* cancel, const Deadline& deadline) {
        std::unique_lock lock(mu_);
        auto ready = [&] { return closed_ || items_.size() < capacity_; };
        if (!wait_locked(lock, not_full_, cancel, deadline, ready)) {
            if (cancel && cancel->is_cancelled()) return SendResult::cancelled;
            return closed_ ? SendResult::closed : SendResult::timed_out;
        }
        if (closed_) return SendResult::closed;
        items_.push_back(std::move(value));
        wake_consumer_locked(lock, false);
        return SendResult::sent;
    }

    std::optional<T> recv_until(const CancellationToken* cancel, const Deadline& deadline) {
        std::unique_lock lock(mu_);
        auto ready = [&] { return closed_ || !items_.empty(); };
        if (!wait_locked(lock, not_empty_, cancel, deadline, ready)) return std::nullopt;
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return value;
    }

    // Under the lock, with values queued and nobody handling them: hands them to the draining
    // consumer's handler, with the lock released, until none is left or the handler answers
    // false. Wakes the consumer only when it has something to do: stop, or see the end.
    void handle_queued_locked(std::unique_lock<std::mutex>& lock) {
        handling_ = true;
        std::deque<T> batch;
        while (!items_.empty() && !stopped_ && handler_ != nullptr) {
            batch.swap(items_);
            not_full_.notify_all();
            std::function<bool(T&)>& handler = *handler_;
            lock.unlock();
            bool go_on = true;
            try {
                for (auto& value : batch) {
                    if (!handler(value)) {
                        go_on = false;
                        break;
                    }
                }
            } catch (...) {
                // The consumer must not wait for ever for a handler that never came back.
                lock.lock();
                stopped_ = true;
                handling_ = false;
                not_empty_.notify_all();
                throw;
            }
            batch.clear();
            lock.lock();
            if (!go_on) stopped_ = true;
        }
        handling_ = false;
        if (stopped_ || closed_ || handler_ == nullptr) not_empty_.notify_all();
    }

    // A consumer gathering on a paced channel sleeps its window out; only a backlog that needs room
    // (or a close) wakes it early. A draining one is not woken at all: the sender hands the values
    // to its handler itself (unless someone is doing so already, who then takes these too).
    size_t backlog() const { return capacity_ > 1 ? capacity_ / 2 : 1; }
    void wake_consumer_locked(std::unique_lock<std::mutex>& lock, bool all) {
        if (handler_ != nullptr) {
            if (!handling_ && !stopped_) handle_queued_locked(lock);
            return;
        }
        if (gathering_ && items_.size() < backlog()) return;
        if (all) {
            not_empty_.notify_all();
        } else {
            not_empty_.notify_one();
        }
    }

    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool closed_ = false;
    WakePacer pacer_;
    bool gathering_ = false;
    // The draining consumer's handler (null when it is not draining), whether a thread is running
    // it now, and whether it asked to stop.
    std::function<bool(T&)>* handler_ = nullptr;
    bool handling_ = false;
    bool stopped_ = false;
};

// The usual way to share a channel between a producer task and a consumer.
template <class T>
std::shared_ptr<BoundedChannel<T>> make_channel(size_t capacity) {
    return std::make_shared<BoundedChannel<T>>(capacity);
}

}  // namespace kestrune::core
