// The state one agent turn keeps while it runs, shared by the turn and its model rounds: what the
// time-limit wrapper needs to close an abandoned turn, the turn-ending failure, and the turn's
// ids, counters and context.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn_request.hpp"
#include "core/failure.hpp"
#include "core/result.hpp"

namespace kestrune::agent::turn_detail {

// What the time-limit wrapper needs to close a turn that it abandoned.
struct TurnProgress {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::optional<std::string> turn_id;
    std::optional<std::string> run_id;
    bool closed = false;  // the turn reached one of its own ends (rows written)
    // Time spent waiting on others (queued at the call gates, or for the specialists gathering a
    // message's evidence): the turn's time limit covers its own run only.
    std::optional<Clock::time_point> waiting_since;
    Clock::duration waited{};

    void begin_wait() {
        std::lock_guard lock(mu);
        if (!waiting_since) waiting_since = Clock::now();
    }
    void end_wait() {
        std::lock_guard lock(mu);
        if (waiting_since) waited += Clock::now() - *waiting_since;
        waiting_since.reset();
    }
    void mark_closed() {
        std::lock_guard lock(mu);
        closed = true;
    }
    Clock::duration queued() {
        std::lock_guard lock(mu);
        return waited + (waiting_since ? Clock::now() - *waiting_since : Clock::duration{});
    }
};

// A turn-ending failure that the sound ends close with a code.
struct TurnEnd {
    std::string error;
    std::optional<std::string> close_code;  // "circuit_open" / "store_error" / "invalid_input": close the rows
    // What failed, as data for the page; none when only the text tells it.
    std::optional<core::Failure> failure;
};

inline std::unexpected<TurnEnd> end_with(std::string error, std::optional<std::string> code = std::nullopt,
                                         std::optional<core::Failure> failure = std::nullopt) {
    return std::unexpected<TurnEnd>(TurnEnd{std::move(error), std::move(code), std::move(failure)});
}

std::string json_text(const nlohmann::json& value);
nlohmann::json opt_json(const std::optional<std::string>& v);
std::string error_json_text(std::string_view error);

// Runs writes as one transaction of the turn's store, joined by the audit store's own when that
// is another one, so a step's rows are written together or not at all.
core::Status store_turn_step(AgentRuntime& rt, const std::function<core::Status()>& writes);

// How far the rows that open the turn are stored. They wait for the first model call and are
// written in its store step, unless something must see them first (a wait or a refusal at the
// call gates, a stop, an end before any call). A message whose media go to specialists stores its
// turn row, its thread "running" and its user item at once, since the specialists report into the
// turn after the message; the rest waits as for any turn.
enum class TurnOpening {
    pending,           // nothing stored yet
    turn_rows_stored,  // the turn row, its thread "running" and the user item are stored
    stored,            // every opening row is stored and the turn has started
    failed,            // storing them failed: the turn ends
};

// The state of one turn while it runs.
struct TurnState {
    TurnState(AgentRuntime& runtime, TurnRequest& request, TurnProgress& turn_progress)
        : rt(runtime), req(request), progress(turn_progress) {}

    AgentRuntime& rt;
    TurnRequest& req;
    TurnProgress& progress;
    TurnIds ids;
    TurnOpening opening = TurnOpening::pending;
    std::optional<std::string> first_user_item_id;
    std::optional<std::string> run_id;
    int64_t sequence = 0;
    std::optional<std::string> system_prompt;
    std::vector<provider::ToolDefinition> tool_defs;
    std::vector<provider::ModelMessage> context;
    uint64_t input_tokens_total = 0;
    uint64_t output_tokens_total = 0;
    uint32_t rounds = 0;
    uint32_t tool_calls = 0;

    void emit(const SessionEvent& e) const { emit_session_event(rt.sink, e); }
    db::Pool& pool() const { return *rt.pool; }
    // One run_events row of this turn's run (see persist_run_event).
    void persist(std::string_view type, const nlohmann::json& payload);
    // One step's store writes, all kept or none; the run events it numbered are numbered again
    // after a roll-back.
    core::Status store_step(const std::function<core::Status()>& writes) {
        const int64_t sequence_before = sequence;
        auto done = store_turn_step(rt, writes);
        if (!done) sequence = sequence_before;
        return done;
    }
};

// True when the turn was stopped by the application quitting rather than by the user.
inline bool stopped_by_exit(const AgentRuntime& rt) {
    return rt.app_exit && rt.app_exit->is_cancelled();
}

}  // namespace kestrune::agent::turn_detail
