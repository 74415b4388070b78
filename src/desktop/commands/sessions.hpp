// Session, thread and item commands: create_session, list_sessions, rename_session,
// toggle_pinned_session, archive_session, delete_session; list_threads, session_tree;
// fork_session; list_items, list_latest_items, list_items_before, list_turn_usages;
// search_session_items and export_session, which only read; interrupt_session; and
// frontend_listeners_ready, which replays the turns that the previous exit interrupted once the
// page's event stream stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/turn_plan.hpp"
#include "core/record.hpp"

namespace kestrune::desktop {

class Dispatcher;

// The "input" of create_session; every field optional, other keys ignored.
struct CreateSessionInput {
    std::optional<std::string> workspace_id;
    std::optional<std::string> title;
    std::optional<std::string> agent_id;
    std::optional<std::string> mode;
};
KESTRUNE_RECORD(CreateSessionInput)

using agent::kSessionNotFoundText;
inline constexpr std::string_view kForkSourceItemNotFoundText = "fork source item not found";
inline constexpr std::string_view kDefaultSessionTitle = "New Session";
inline constexpr std::string_view kDefaultSessionMode = "daily";
// Pages of the fork copy and the cap of the newest-items pages.
inline constexpr int32_t kForkCopyPage = 500;
inline constexpr uint32_t kItemPageCap = 1000;
// Hits of an item search when the caller names no limit.
inline constexpr uint32_t kDefaultSearchLimit = 50;

void register_sessions(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
