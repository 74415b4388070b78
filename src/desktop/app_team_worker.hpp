// The application's durable team worker: its executor (a team task run with the application's
// store, gates, tools and MCP servers), the sinks that turn team work into "session-event"s, and
// its start at start-up and stop at exit.
#pragma once

#include <string>

#include "agent/session_event.hpp"
#include "agent/team/team_worker.hpp"

namespace kestrune::desktop {

struct AppState;
class EventBus;
class TrayRefresher;

// Publishes one event of durable team work. The turn and task kinds (and interrupted sessions)
// ask the tray for a refresh first; a failed publish is logged and the event is lost.
void emit_team_session_event(EventBus* events, TrayRefresher& tray, const agent::SessionEvent& event);

// Turns the worker's task events into "task_started", "task_completed" and "task_failed".
agent::TeamTaskEventSink team_task_event_sink(EventBus* events, TrayRefresher& tray);

// Settles the collaboration plan of a task that has just ended, on the shared runtime; nobody
// waits for it. A task of no plan, no store or a state that is stopping starts nothing.
void spawn_collaboration_plan_refresh(AppState& state, std::string task_id);

// Builds the worker over the state's team runtime and starts it; it stops with stop_team_worker
// (or with the state). Events go to `events` (none: dropped).
void start_team_worker(AppState& state, EventBus* events);
// The clean exit: runs are taken away and cancelled (their tasks stay "running" for the next
// start to queue again), then the worker ends.
void stop_team_worker(AppState& state);

}  // namespace kestrune::desktop
