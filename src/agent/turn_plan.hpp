// The set-up of a turn, done once: which session, thread, agent, model and provider a turn runs
// with, its API key and client, the workspace it works in and that workspace's rules, its system
// prompt, grants, settings and limits. A sent message, a delegated run and the context figures
// of a thread each read their plan from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.hpp"
#include "core/result.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/session.hpp"
#include "provider/message.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// The texts of a sent message's set-up.
inline constexpr std::string_view kSessionBusyText = "session is busy: a turn is already running";
inline constexpr std::string_view kSessionNotFoundText = "session not found";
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
inline constexpr std::string_view kApiKeyMissingText =
    "API key is missing from local credential storage — open the model configuration and save the key again";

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
TurnLimits turn_limits_for(int64_t max_turns, std::optional<uint64_t> token_budget,
                           uint64_t timeout_ms = kSendTurnTimeoutMs);

// The folder a session without a workspace is bound to: the requested (checked) folder when there
// is one; otherwise none for the fallback "none", else the user's profile folder. `from_fallback`
// tells the caller the folder came from the fallback (its workspace is then named "Home").
struct BindingFolder {
    std::string folder;
    bool from_fallback = false;
};
std::optional<BindingFolder> resolve_binding_folder(const std::optional<tools::WorkspaceRoot>& requested,
                                                    std::string_view fallback);

// The system prompt of a sent message: the agent's own prompt (trimmed, when not blank), the
// conduct block, then the skills block and rules text (each trimmed, blanks dropped), joined by
// blank lines.
std::string send_system_prompt(const std::optional<std::string>& agent_prompt, std::string_view skills_block,
                               std::string_view rules_text);

// The per-run settings of (agent, model, provider): rates, parallelism, endpoint, the reasoning
// effort given, request overrides and headers (absent when the column does not parse), the three
// ids and an ancestor chain holding only the agent. Pool values stay empty.
TurnSettings run_settings_for(const db::Agent& agent, const db::Model& model, const db::Provider& provider,
                              std::optional<std::string> reasoning_effort);

// A new client for the provider row: Anthropic for protocol "anthropic", else OpenAI-compatible.
provider::ProviderClientPtr provider_client_for(const db::Provider& provider);

// What calling an agent's model takes: the provider, its key, a fresh client and the run settings
// (with the model's effective reasoning effort).
struct ModelCall {
    db::Provider provider;
    std::string api_key;
    provider::ProviderClientPtr client;
    TurnSettings settings;
};
// The texts a failed model-call resolution answers with, as patterns given the id in question
// (a text without "{}" ignores it).
struct ModelCallTexts {
    std::string_view provider_not_found;    // the model's provider id
    std::string_view model_disabled;        // the model id
    std::string_view provider_disabled;     // the provider id
    std::string_view no_credential;         // the provider id
    std::string_view credential_not_found;  // the credential id
};
// A sent message's texts.
inline constexpr ModelCallTexts kMessageCallTexts{kProviderNotFoundText, kSelectedModelDisabledText,
                                                  kSelectedProviderDisabledText, kNoCredentialText,
                                                  kCredentialNotFoundText};
// A delegated run's texts.
inline constexpr ModelCallTexts kDelegationCallTexts{"provider {} not found", "model {} is disabled",
                                                     "provider {} is disabled",
                                                     "no credential configured for provider {}",
                                                     "credential {} not found"};
// Resolves in this order: the provider row, the model enabled, the provider enabled, a credential
// configured, the credential row, the stored key (kApiKeyMissingText when it is gone). Store and
// credential-store failures come back as they are.
core::Result<ModelCall> resolve_model_call(db::Pool& pool, const db::Agent& agent, const db::Model& model,
                                           const ModelCallTexts& texts);

// The places no run's tools work in: the user's home folder (the given one, else the account's)
// and what holds it, the system and key folders, and the application's own folders.
tools::RefusedPlaces run_refused_places(tools::RefusedPlaces places);
tools::RefusedPlaces run_refused_places(const std::vector<std::filesystem::path>& protected_folders);

// A stored folder (a session's workspace, a thread's working folder) checked again before a run
// works in it, since it may have been stored before folders were checked: refused with the
// workspace sentence. The home folder itself passes only as the home fallback.
core::Result<tools::WorkspaceRoot> stored_run_root(std::string_view folder, const tools::RefusedPlaces& places,
                                                   bool home_fallback);

// The folder a turn on the session and thread works in: the session's workspace folder, else the
// requested folder, else the thread's working folder; none when there is none of them. A stored
// folder that the checks refuse fails the turn with its sentence.
core::Result<std::optional<tools::WorkspaceRoot>> turn_workspace_root(
    db::Pool& pool, const db::Session& session, const db::Thread& thread,
    const std::optional<tools::WorkspaceRoot>& requested_folder, const tools::RefusedPlaces& places,
    bool home_fallback);

// What a sent message asks for. The ids are parsed where the message comes in, in the form the
// store keeps them (lower case, hyphenated).
struct MessageTurnRequest {
    std::string session_id;
    std::string thread_id;
    std::optional<std::string> model_id;
    // Checked by the caller: a folder from outside never reaches a turn unchecked.
    std::optional<tools::WorkspaceRoot> workspace_path;
    std::optional<std::string> collaboration_pool_id;
    std::string content;
    std::vector<provider::ContentPart> parts;
    // The user's "defaults.workspace_fallback".
    std::string workspace_fallback;
    uint64_t timeout_ms = kSendTurnTimeoutMs;
    // Where no turn works, whatever the store says.
    tools::RefusedPlaces refused_places;
};

// Everything a turn runs with.
struct TurnPlan {
    db::Session session;
    db::Thread thread;
    db::Agent agent;
    db::Model model;
    db::Provider provider;
    std::string api_key;
    provider::ProviderClientPtr client;
    std::optional<tools::WorkspaceRoot> workspace_root;
    std::string workspace_rules;
    std::string system_prompt;
    // The agent's grants ascending by name, then the enabled skills' tools it did not hold.
    std::vector<std::string> tool_grants;
    TurnSettings settings;
    TurnLimits limits;
};

// A sent message's plan. In order: the session and its thread exist and belong together; a
// session without a workspace is bound to the requested or fallback folder; the agent (the
// session's, else the first enabled one, else the default agent seeded with the requested,
// configured or first enabled model) and the model (the requested one, else the agent's, else the
// configured default, else the first enabled one) are usable; the provider and key resolve
// (kMessageCallTexts); then grants (the default set for a "Default" agent without any), settings
// (with the collaboration pool's share when it names a usable pool; a pool that does not never
// fails the message), workspace root, rules, system prompt and limits. Every failure is one of the
// texts above, or a store or credential-store failure as it is.
core::Result<TurnPlan> plan_message_turn(db::Pool& pool, const MessageTurnRequest& request);

// The turn that answers the message as planned: the message's ids, text and parts with the plan's
// settings, model call, grants, prompt and limits (all but the limits move out of the plan). The
// turn's token is the caller's to set.
TurnRequest message_turn_request(TurnPlan& plan, const MessageTurnRequest& message);

// What the context figures of a thread count: the turn a message would start there as far as it
// can be told without writing anything. The agent is the session's default agent (kept even when
// disabled, none when it is gone) or the first enabled one; nothing here fails.
struct ThreadTurnPreview {
    std::optional<db::Agent> agent;
    // The workspace folder, else the thread's cwd; none when the checks refuse it.
    std::optional<tools::WorkspaceRoot> workspace_root;
    std::string workspace_rules;
    std::string skills_block;
    std::vector<std::string> tool_grants;  // with the enabled skills' tools
};
ThreadTurnPreview preview_thread_turn(db::Pool& pool, std::string_view thread_id,
                                      const tools::RefusedPlaces& places = {});

}  // namespace kestrune::agent
