// send_message: one user message to a thread, answered by one agent turn. The command resolves
// the session, thread, workspace binding, agent, model, provider, API key and client; assembles
// the tool registry, grants, system prompt, run settings and limits; registers the session as
// busy, runs the turn under its deadline while its session events stream out, and replies when
// the turn has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approvals.hpp"
#include "agent/runtime.hpp"
#include "core/record.hpp"
#include "db/repository/agent.hpp"
#include "provider/message.hpp"

namespace kestrune::desktop {

class Dispatcher;

// The "input" of send_message; members not listed are ignored.
struct SendMessageInput {
    std::string session_id;
    std::string thread_id;
    std::string content;
    std::optional<std::string> model_id;
    std::optional<std::string> workspace_path;
    std::vector<provider::ContentPart> parts;
    std::optional<std::string> collaboration_pool_id;
};
KESTRUNE_RECORD(SendMessageInput)

inline constexpr std::string_view kSessionBusyText = "session is busy: a turn is already running";
inline constexpr std::string_view kThreadNotFoundText = "thread not found";
inline constexpr std::string_view kThreadNotInSessionText = "thread does not belong to this session";
inline constexpr std::string_view kSelectedModelNotFoundText = "selected model not found";
inline constexpr std::string_view kSelectedAgentDisabledText = "selected agent is disabled";
inline constexpr std::string_view kNoModelAvailableText = "no model available — please configure a model first";
inline constexpr std::string_view kSelectedModelDisabledText = "selected model is disabled";
inline constexpr std::string_view kProviderNotFoundText = "provider not found";
inline constexpr std::string_view kSelectedProviderDisabledText = "selected provider is disabled";
inline constexpr std::string_view kNoCredentialText = "no credential configured for provider";
inline constexpr std::string_view kCredentialNotFoundText = "credential not found";
inline constexpr std::string_view kHomeWorkspaceName = "Home";
inline constexpr uint64_t kSendTurnTimeoutMs = 300000;
inline constexpr uint64_t kDefaultTurnTokenBudget = 200000;

// The fixed conduct rules every sent message's system prompt carries (five lines, no final
// line feed).
inline constexpr std::string_view kWorkspaceConductBlock =
    "## Workspace conduct\n"
    "- Attachment contents are already inlined in the message; never re-read attachments from the filesystem.\n"
    "- Do not read files inside `.git` or `node_modules`; use the git.status / git.diff tools for repository "
    "state.\n"
    "- When asked to modify a file, apply the change with file.write or file.patch and confirm briefly; do not "
    "merely describe it.\n"
    "- Do not re-read a file you have already read in this conversation.";

// The limits of a turn from the agent's max_turns and token_budget; the deadline is timeout_ms.
agent::TurnLimits turn_limits_for(int64_t max_turns, std::optional<uint64_t> token_budget,
                                  uint64_t timeout_ms = kSendTurnTimeoutMs);

// The folder a session without a workspace is bound to: the trimmed requested folder when it is
// not blank; otherwise none for the fallback "none", else the user's profile folder. `from_fallback`
// tells the caller the folder came from the fallback (its workspace is then named "Home").
struct BindingFolder {
    std::string folder;
    bool from_fallback = false;
};
std::optional<BindingFolder> resolve_binding_folder(const std::optional<std::string>& requested,
                                                    std::string_view fallback);

// The system prompt of a sent message: the agent's own prompt (trimmed, when not blank), the
// conduct block, then the skills block and rules text (each trimmed, blanks dropped), joined by
// blank lines.
std::string send_system_prompt(const std::optional<std::string>& agent_prompt, std::string_view skills_block,
                               std::string_view rules_text);

struct SendMessageOptions {
    // The whole turn's deadline; tests shorten it.
    uint64_t timeout_ms = kSendTurnTimeoutMs;
    // How the tool phase polls a pending approval (used when the shared engine is first made).
    agent::ApprovalWaitOptions approval_wait{};
};

// Registers send_message.
void register_send_message(Dispatcher& dispatcher, SendMessageOptions options = {});

}  // namespace kestrune::desktop
