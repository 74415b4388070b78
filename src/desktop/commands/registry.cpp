#include "desktop/commands/registry.hpp"

#include "desktop/commands/agents.hpp"
#include "desktop/commands/artifacts.hpp"
#include "desktop/commands/capability_probes.hpp"
#include "desktop/commands/approvals.hpp"
#include "desktop/commands/claims.hpp"
#include "desktop/commands/config.hpp"
#include "desktop/commands/collaboration.hpp"
#include "desktop/commands/context.hpp"
#include "desktop/commands/delegate.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/commands/git.hpp"
#include "desktop/commands/health.hpp"
#include "desktop/commands/local_models.hpp"
#include "desktop/commands/maintenance.hpp"
#include "desktop/commands/mcp.hpp"
#include "desktop/commands/model_tests.hpp"
#include "desktop/commands/models.hpp"
#include "desktop/commands/pin.hpp"
#include "desktop/commands/providers.hpp"
#include "desktop/commands/routing.hpp"
#include "desktop/commands/search.hpp"
#include "desktop/commands/send_message.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/commands/skills.hpp"
#include "desktop/commands/team.hpp"
#include "desktop/commands/terminal.hpp"
#include "desktop/commands/tool_grants.hpp"
#include "desktop/commands/tool_commands.hpp"
#include "desktop/commands/tray.hpp"
#include "desktop/commands/usage.hpp"
#include "desktop/commands/whitelist.hpp"
#include "desktop/commands/window.hpp"
#include "desktop/commands/workspace.hpp"
#include "desktop/dispatcher.hpp"

namespace kestrune::desktop {

void register_commands(Dispatcher& dispatcher, const CommandHooks& hooks) {
    register_window(dispatcher, hooks.request_exit);
    register_config(dispatcher);
    register_health(dispatcher);
    register_pin(dispatcher);
    register_whitelist(dispatcher);
    register_workspace(dispatcher, hooks.refresh_tray);
    register_tray(dispatcher);
    register_files(dispatcher);
    register_search(dispatcher);
    register_claims(dispatcher);
    register_git(dispatcher);
    register_providers(dispatcher);
    register_models(dispatcher);
    register_model_tests(dispatcher);
    register_routing(dispatcher);
    register_capability_probes(dispatcher);
    register_team(dispatcher);
    register_collaboration(dispatcher);
    register_sessions(dispatcher);
    register_artifacts(dispatcher);
    register_approvals(dispatcher);
    register_send_message(dispatcher);
    register_context(dispatcher);
    register_mcp(dispatcher);
    register_tool_commands(dispatcher);
    register_terminal(dispatcher);
    register_local_models(dispatcher);
    register_skills(dispatcher);
    register_tool_grants(dispatcher);
    register_agents(dispatcher);
    register_delegate(dispatcher);
    register_usage(dispatcher);
    register_maintenance(dispatcher);
}

}  // namespace kestrune::desktop
