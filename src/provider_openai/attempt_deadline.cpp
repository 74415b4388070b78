#include "provider_openai/attempt_deadline.hpp"

#include <mutex>

#include "core/timers.hpp"

namespace kestrune::provider_openai {

struct AttemptDeadline::State {
    std::mutex mu;
    bool settled = false;
    bool fired = false;
    core::CancellationToken attempt;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::milliseconds limit{0};
};

AttemptDeadline::AttemptDeadline(std::chrono::milliseconds limit, const core::CancellationToken* parent)
    : state_(std::make_shared<State>()) {
    if (parent) state_->attempt = parent->child();
    state_->limit = limit;
    // One entry on the process's timer thread; settling takes it out again.
    timer_ = core::runtime::timers().schedule(state_->started + limit, [state = state_] {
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
    core::runtime::timers().cancel(timer_);
    timer_ = 0;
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
