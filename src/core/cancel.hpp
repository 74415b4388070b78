// CancellationToken: a shared flag that a caller raises to stop work in flight. Callbacks run at
// the moment of cancellation, so a cancel can abort a curl transfer or kill a child process at
// once instead of waiting for the worker to poll the flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrune::core {

class CancellationToken {
public:
    // A new, uncancelled token with its own state.
    CancellationToken();

    // Raises the flag (idempotent) and runs every registered callback once, on this thread, in
    // registration order. Children are cancelled too.
    void cancel() const;
    bool is_cancelled() const;

    // Registers a callback for the moment of cancellation and returns its id. When the token is
    // already cancelled the callback runs at once, on this thread, and the id returned is 0.
    // Callbacks must not throw and should be short (wake a poll, kill a process group).
    uint64_t on_cancel(std::function<void()> callback) const;

    // Unregisters a callback. If that callback is running right now on another thread, this
    // waits for it to finish, so whatever it captured may be destroyed once this returns. Calling
    // it from inside the callback itself, or with an unknown or 0 id, is harmless.
    void remove_callback(uint64_t id) const;

    // A new token that is cancelled whenever this one is (also when this one already is); cancelling
    // the child leaves the parent alone.
    CancellationToken child() const;

    // Sleeps for the duration or until cancellation. Returns true if it ended by cancellation.
    bool sleep_for(std::chrono::milliseconds duration) const;
    // Blocks until cancelled or the duration passes; true when cancelled (alias of sleep_for for
    // readability at wait sites).
    bool wait_for(std::chrono::milliseconds duration) const { return sleep_for(duration); }

    // True when both handles share one state.
    bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Registers a callback for the lifetime of a scope and unregisters it on exit (waiting for a run
// in progress on another thread, see remove_callback).
class ScopedCancelCallback {
public:
    ScopedCancelCallback(const CancellationToken& token, std::function<void()> callback)
        : token_(token), id_(token.on_cancel(std::move(callback))) {}
    ~ScopedCancelCallback() { token_.remove_callback(id_); }
    ScopedCancelCallback(const ScopedCancelCallback&) = delete;
    ScopedCancelCallback& operator=(const ScopedCancelCallback&) = delete;

private:
    CancellationToken token_;
    uint64_t id_;
};

}  // namespace kestrune::core
