// The time limit of one attempt of a model call. The limit covers the attempt as a whole (sending,
// waiting for the head, reading an error body or a whole answer), which the HTTP client's own
// limits cannot express once the head has arrived; so a timer cancels the attempt's token when the
// limit passes, and the attempt settles the timer once it has its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/cancel.hpp"

namespace kestrune::provider_openai {

class AttemptDeadline {
public:
    // `parent`, when given, also cancels the attempt (the caller's token).
    AttemptDeadline(std::chrono::milliseconds limit, const core::CancellationToken* parent);
    ~AttemptDeadline();
    AttemptDeadline(const AttemptDeadline&) = delete;
    AttemptDeadline& operator=(const AttemptDeadline&) = delete;

    // Cancelled by the parent or once the limit passes (until settle()).
    const core::CancellationToken& token() const;

    // Stops the timer; from then on it cancels nothing. True when the limit had already passed
    // and cancelled the token.
    bool settle();

    // The limit has passed, by the timer or by the clock (the timer may not have run yet).
    bool ran_out() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    uint64_t timer_ = 0;
};

}  // namespace kestrune::provider_openai
