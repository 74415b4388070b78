#include "provider_openai/attempt_deadline.hpp"

#include <mutex>

#include "core/runtime.hpp"

namespace kestrune::provider_openai {

struct AttemptDeadline::State {
    std::mutex mu;
    bool settled = false;
    bool fired = false;
    core::CancellationToken attempt;
    core::CancellationToken disarm;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::milliseconds limit{0};
};

AttemptDeadline::AttemptDeadline(std::chrono::milliseconds limit, const core::CancellationToken* parent)
    : state_(std::make_shared<State>()) {
    if (parent) state_->attempt = parent->child();
    state_->limit = limit;
    // The timer sleeps on the blocking pool; settling wakes it at once. It only ever waits for
    // the clock, never for another task.
    core::runtime::blocking().spawn([state = state_] {
        if (state->disarm.sleep_for(state->limit)) return;
        std::lock_guard lock(state->mu);
        if (state->settled) return;
        state->fired = true;
        state->attempt.cancel();
    });
}

AttemptDeadline::~AttemptDeadline() {
    settle();
}

const core::CancellationToken& AttemptDeadline::token() const {
    return state_->attempt;
}

bool AttemptDeadline::settle() {
    bool fired = false;
    {
        std::lock_guard lock(state_->mu);
        state_->settled = true;
        fired = state_->fired;
    }
    state_->disarm.cancel();
    return fired;
}

bool AttemptDeadline::ran_out() const {
    {
        std::lock_guard lock(state_->mu);
        if (state_->fired) return true;
    }
    return std::chrono::steady_clock::now() - state_->started >= state_->limit;
}

}  // namespace kestrune::provider_openai
