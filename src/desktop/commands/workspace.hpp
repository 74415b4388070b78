// Workspace registry and trust commands: register_workspace, list_workspaces, remove_workspace,
// get_workspace_root, get_workspace_trust and set_workspace_trust.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db/repository/workspace.hpp"

namespace kestrune::desktop {

class Dispatcher;

// Rebuilds the tray's recent-sessions menu and returns once it is done; its outcome is ignored.
using TrayRefreshHook = std::function<void()>;

// Shared with the binding of a sent message's session.
using db::kWorkspaceNotFoundAfterUpsertText;
using db::kWorkspaceRootEmptyText;
inline constexpr std::string_view kWorkspaceTrustKeyPrefix = "workspace_trust:";

// The key two folder paths are compared by: the normalised absolute path. Linux folders differ by
// letter case, so the case is kept (folding it would merge two real folders into one workspace).
std::string workspace_path_key(std::string_view path_text);

void register_workspace(Dispatcher& dispatcher, TrayRefreshHook refresh_tray = {});

}  // namespace kestrune::desktop
