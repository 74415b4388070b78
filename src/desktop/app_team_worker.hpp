// The application's durable team worker: its executor (a team task run with the application's
// store, gates, tools and MCP servers), the sinks that turn team work into "session-event"s, and
// its start at start-up and stop at exit.
#pragma once

#include <memory>
#include <string>

#include "agent/run_services.hpp"
#include "agent/session_event.hpp"
#include "agent/team/team_worker.hpp"
#include "core/background_work.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::desktop {

class EventBus;
class TrayRefresher;

// Publishes one event of durable team work. The turn and task kinds (and interrupted sessions)
// ask the tray for a refresh first; a failed publish is logged and the event is lost.
void emit_team_session_event(EventBus* events, TrayRefresher& tray, const agent::SessionEvent& event);

// Turns the worker's task events into "task_started", "task_completed" and "task_failed".
agent::TeamTaskEventSink team_task_event_sink(EventBus* events, TrayRefresher& tray);

// Settles the collaboration plan of a task that has just ended, on the shared runtime, as a piece
// of `background` (which waits for it at exit); nobody else waits for it. A task of no plan, no
// store or background work that is stopping starts nothing.
void spawn_collaboration_plan_refresh(std::shared_ptr<db::Pool> pool, core::BackgroundWork& background,
                                      std::string task_id);

// What the worker runs with: the runs' services (their exit token fires only when the
// application quits), the team runtime it serves, and where its work is reported.
struct TeamWorkerParts {
    agent::RunServices run;
    std::shared_ptr<agent::TeamRuntime> team;
    TrayRefresher& tray;
    // Events of team work; none: dropped.
    EventBus* events = nullptr;
    // Counts the plan settlements that run after a task; it must outlive the worker.
    core::BackgroundWork& background;
};

// Builds the worker over the team runtime and starts it; none without a team runtime. It stops
// with stop_team_worker (or when it is destroyed).
std::shared_ptr<agent::DurableTeamWorker> start_team_worker(TeamWorkerParts parts);
// The clean exit: `team_exit` (the runs' exit token) is cancelled first, so the runs' turns read
// the stop as the application quitting; then runs are taken away and cancelled (their tasks stay
// "running" for the next start to queue again) and the worker ends.
void stop_team_worker(core::CancellationToken& team_exit, agent::DurableTeamWorker* worker);

}  // namespace kestrune::desktop
