// What a user (or another caller) does to one durable team task while the worker runs: cancel,
// pause, resume, retry, hand it to another agent, or review it. Each operation changes the task in
// the task graph and in the store and stops its run in flight by cancelling the run's token after
// taking it away from the runtime, so that run settles nothing when it returns (the worker's
// token rule) and the operation's outcome stands. Takeover and review leave a trace among the
// task's agent messages. Every function is called with the runtime lock held for its whole work,
// store writes included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/session_event.hpp"
#include "agent/team/team_runtime.hpp"
#include "core/result.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kTaskNotFoundText = "task not found";
inline constexpr std::string_view kTaskNotResumableText = "task is not paused or cancelled";
inline constexpr std::string_view kTerminalTakeoverText = "terminal task cannot be taken over";
inline constexpr std::string_view kEmptyTakeoverAgentText = "takeover agent id cannot be empty";
inline constexpr std::string_view kPausedByUserText = "paused by user";
inline constexpr std::string_view kReworkRequestedText = "reviewer requested rework";

// Stops the task's run (if any) and records it cancelled with its completion time; its error
// stays in memory and leaves the stored metadata. A paused task stops reading as paused. An id
// the graph does not hold still gets the store write (which then changes no row). A failed store
// write is returned; the change in memory stays.
core::Status cancel_team_task(TeamRuntime& team, std::string_view id);

// Stops the run and records the task paused with the error "paused by user" (stored as
// "cancelled" with "paused" true). An id the graph does not hold changes nothing.
core::Status pause_team_task(TeamRuntime& team, std::string_view id);

// Queues a paused or cancelled task again with its error cleared; any other status is refused.
core::Status resume_team_task(TeamRuntime& team, std::string_view id);

// Queues the task again whatever its status, with error, times and (in memory) usage cleared.
// A run in flight is left to finish.
core::Status retry_team_task(TeamRuntime& team, std::string_view id);

// Hands a task that has not ended (not completed, failed or skipped) to another agent: queued
// under `agent_id` with the error "taken over by agent {}". The new assignee is stored first, so
// an agent the store does not know fails with the store's text before the run, the task or its
// rows change.
core::Status takeover_team_task(TeamRuntime& team, std::string_view id, std::string_view agent_id);

struct TaskReviewDecision {
    bool approved = false;
    // The rework reason when not approved (absent: "reviewer requested rework").
    std::optional<std::string> feedback;
    // The agent that reworks the task when not approved (absent: the task's own assignee).
    std::optional<std::string> alternative_agent_id;
};

// Records a review. Approved changes nothing of the task; not approved re-queues it with the
// reason as its error (and the alternative agent as its assignee, stored before anything else
// changes). Gives the task_review event to publish once the runtime lock is released.
core::Result<event::TaskReview> review_team_task(TeamRuntime& team, std::string_view id,
                                                 const TaskReviewDecision& decision);

}  // namespace kestrune::agent
