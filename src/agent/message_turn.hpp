// One sent message from its set-up to the end of its turn: the session must not be busy, the
// turn is planned, the session is registered as running for as long as the turn lasts, the route
// candidates load, and the turn runs under its deadline while its events stream out.
#pragma once

#include <functional>
#include <string>

#include "agent/run_services.hpp"
#include "agent/runtime.hpp"
#include "agent/turn_plan.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// The application's register of running turns, keyed by session id, as a sent message uses it.
struct RunningTurnSlots {
    std::function<bool(const std::string& session_id)> is_busy;
    // Registers the turn's token; false when the session is already registered.
    std::function<bool(const std::string& session_id, const core::CancellationToken& token)> claim;
    std::function<void(const std::string& session_id)> release;
};

// What a sent message's turn runs with besides its plan.
struct MessageTurnServices : RunServices {
    SessionEventSink sink;
    // The turn's token (a child of the call's, so an application exit stops the turn too).
    core::CancellationToken cancel;
    RunningTurnSlots running;
    // The pause between a delegated specialist's attempts (and a model call's retries); null:
    // the token's cancellable sleep.
    RetrySleeper retry_sleeper;
};

// Refuses a busy session (kSessionBusyText) before and again when registering; plans the turn
// (plan_message_turn); registers it, and from then on unregisters on every exit; loads the route
// candidates (a failure fails the message); runs the turn under the plan's deadline. Every failure
// comes back as it is.
core::Status run_message_turn(const MessageTurnServices& services, const MessageTurnRequest& request);

}  // namespace kestrune::agent
