#include "desktop/app_team_worker.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "agent/team/collaboration_plan.hpp"
#include "agent/team/task_runner.hpp"
#include "core/log.hpp"
#include "core/thread_pools.hpp"
#include "desktop/error_text.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/session_events.hpp"
#include "desktop/tray_refresher.hpp"

namespace kestrune::desktop {
namespace team_worker_detail {

constexpr std::string_view kCommandsTarget = "kestrune_desktop_lib::commands";

agent::TokenUsage reported_usage(const protocol::TaskUsage& usage) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    agent::TokenUsage out;
    out.input_tokens = static_cast<uint32_t>(std::min(usage.input_tokens, kMax));
    out.output_tokens = static_cast<uint32_t>(std::min(usage.output_tokens, kMax));
    out.latency_ms = usage.elapsed_ms;
    return out;
}

agent::SessionEvent task_session_event(const agent::TeamTaskEvent& e) {
    const auto& t = e.task;
    switch (e.kind) {
        case agent::TeamTaskEvent::Kind::Started:
            return agent::event::TaskStarted{t.session_id, t.creator_thread_id, t.id, t.title, t.assignee_agent_id};
        case agent::TeamTaskEvent::Kind::Completed:
            return agent::event::TaskCompleted{t.session_id, t.creator_thread_id, t.id, t.result_item_id,
                                               reported_usage(e.usage)};
        case agent::TeamTaskEvent::Kind::Failed:
            break;
    }
    return agent::event::TaskFailed{t.session_id, t.creator_thread_id, t.id, e.error};
}

}  // namespace team_worker_detail

void emit_team_session_event(EventBus* events, TrayRefresher& tray, const agent::SessionEvent& event) {
    if (agent::requests_tray_refresh(event)) tray.request();
    if (!events) return;
    try {
        publish_session_event(*events, event);
    } catch (const std::exception& e) {
        core::log::warn(team_worker_detail::kCommandsTarget, "failed to emit durable team session event",
                        {{"error", e.what()}});
    }
}

agent::TeamTaskEventSink team_task_event_sink(EventBus* events, TrayRefresher& tray) {
    return [events, &tray](agent::TeamTaskEvent event) {
        emit_team_session_event(events, tray, team_worker_detail::task_session_event(event));
    };
}

void spawn_collaboration_plan_refresh(std::shared_ptr<db::Pool> pool, core::BackgroundWork& background,
                                      std::string task_id) {
    if (!pool || !agent::plan_id_of_task(task_id)) return;
    // Counted as background work, so the exit waits for it.
    if (!background.enter()) return;
    const bool spawned = core::runtime::tasks().spawn([pool, &background, task_id = std::move(task_id)] {
        agent::refresh_collaboration_plan_status(*pool, task_id);
        background.leave();
    });
    if (!spawned) background.leave();
}

std::shared_ptr<agent::DurableTeamWorker> start_team_worker(TeamWorkerParts parts) {
    if (!parts.team) return nullptr;
    agent::TeamRunServices services{std::move(parts.run)};
    services.team = parts.team;
    services.emit = [events = parts.events, &tray = parts.tray](const agent::SessionEvent& event) {
        emit_team_session_event(events, tray, event);
    };
    std::shared_ptr<db::Pool> pool = services.pool;
    auto executor = [services = std::move(services)](const agent::AgentTask& task,
                                                     const core::CancellationToken& token) -> agent::TeamTaskOutcome {
        auto usage = agent::run_durable_team_task(services, task, token);
        if (!usage) return std::unexpected(command_error_text(std::move(usage).error()));
        return *usage;
    };
    agent::TeamWorkerOptions options;
    // Each settled run settles its collaboration plan too, as work of its own.
    options.after_settle = [pool, &background = parts.background](const std::string& task_id) {
        spawn_collaboration_plan_refresh(pool, background, task_id);
    };
    auto worker = std::make_shared<agent::DurableTeamWorker>(
        parts.team, std::move(executor), team_task_event_sink(parts.events, parts.tray), std::move(options));
    worker->start();
    return worker;
}

void stop_team_worker(core::CancellationToken& team_exit, agent::DurableTeamWorker* worker) {
    team_exit.cancel();
    if (worker) worker->stop();
}

}  // namespace kestrune::desktop
