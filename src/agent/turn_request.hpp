// What an agent turn runs with: its request (the message, the model to call, the limits), the
// agent runtime it shares with the other turns of its agent, and the ids of what it writes. The
// turn, its rounds and its tool phase all read these; none of them is declared here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/artifact_parts.hpp"
#include "agent/concurrency.hpp"
#include "agent/session_event.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "db/store_env.hpp"
#include "provider/json_box.hpp"
#include "provider/message.hpp"
#include "provider/provider_client.hpp"
#include "provider/retry.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kRuntimeLogTarget = "kestrune_agent::runtime";

// The session, thread and turn a write belongs to (hyphenated ids).
struct TurnIds {
    std::string session_id;
    std::string thread_id;
    std::string turn_id;
};

// One tool call as the model gave it.
struct ToolCallRecord {
    std::string id;
    std::string name;
    provider::JsonBox arguments;
};

struct TurnLimits {
    uint64_t token_budget = 200000;
    uint64_t timeout_ms = 300000;
    uint32_t max_rounds = 50;
    uint32_t max_tool_calls = 100;
    bool operator==(const TurnLimits&) const = default;
};

struct TurnSettings {
    std::optional<double> provider_requests_per_second;
    std::optional<double> model_requests_per_second;
    std::optional<double> pool_requests_per_second;
    std::vector<std::string> ancestor_chain;
    std::optional<std::string> provider_name;
    std::optional<std::string> endpoint_mode;
    std::optional<std::string> endpoint_path;
    std::optional<std::string> reasoning_effort;
    std::optional<uint32_t> max_output_tokens;
    std::optional<uint32_t> agent_max_parallelism;
    std::optional<uint32_t> provider_max_parallelism;
    std::optional<uint32_t> model_max_parallelism;
    std::optional<uint32_t> pool_max_parallelism;
    std::optional<provider::JsonBox> request_overrides;
    std::optional<provider::JsonBox> request_headers;
    uint32_t delegation_depth = 0;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> pool_id;
};

// The model settings object every request of the turn (and the title request) carries:
// "endpoint_mode", "endpoint_path", "request_overrides", "request_headers", each only when set.
nlohmann::json model_settings_json(const TurnSettings& settings);

struct AgentRuntime;
struct TurnRequest;

// Why a message's evidence could not be gathered: the error the turn ends with and the code its
// turn row is closed with.
struct EvidenceFailure {
    std::string error;
    std::string close_code;
};

// Gathers the evidence for a message whose media the answering model cannot take (specialists
// look at the media and report into the turn): the text the model is sent instead of the message.
// Called once the turn, its thread "running" and its user item are stored, before the model
// context is read; the time it takes is not counted against the turn's time limit.
using EvidenceGatherer =
    std::function<std::expected<std::string, EvidenceFailure>(AgentRuntime&, const TurnRequest&, const TurnIds&)>;

struct TurnRequest {
    TurnSettings settings;
    std::optional<std::vector<provider::ContentPart>> user_parts;
    std::string user_text;
    provider::ProviderClientPtr provider_client;
    std::string api_key;
    std::string model_key;
    std::vector<std::string> tool_grants;
    core::CancellationToken cancel_token;
    std::string session_id;
    std::string thread_id;
    std::optional<std::string> system_prompt;
    TurnLimits limits;
    int64_t started_at_ms = 0;
    // Set: the message's media never reach a model. The user item keeps the text as what any model
    // is sent for it, and this turn's model gets the evidence the gatherer returns instead.
    EvidenceGatherer gather_evidence;
};

// The tool calls one round asked for, handed to the tool-call engine.
struct ToolRound {
    TurnIds ids;
    std::vector<ToolCallRecord> calls;
    uint32_t* tool_calls = nullptr;  // the turn's counter of executed calls
};

// Runs a round's tool calls and returns the tool messages to append to the context; an error
// ends the turn with its text. Installed by whoever builds the runtime with tool execution.
using ToolCallRunner =
    std::function<core::Result<std::vector<provider::ModelMessage>>(AgentRuntime&, const TurnRequest&, ToolRound&)>;

// Pauses a retry for `delay` or until the token fires; true when it was cancelled.
using provider::RetrySleeper;

// The target agent's part of a SubagentRequest.
struct ResolvedTarget {
    TurnSettings settings;
    provider::ProviderClientPtr provider_client;
    std::string api_key;
    std::string model_key;
    std::vector<std::string> tool_grants;
    std::optional<std::string> system_prompt;
};

// Resolves a delegation target by agent id; attached by whoever builds the runtime.
using DelegationResolver = std::function<core::Result<ResolvedTarget>(std::string_view target_agent_id)>;

struct AgentRuntime {
    TurnSettings settings;
    // A home-fallback root makes every tool call, read-only ones included, wait for the user's
    // approval.
    std::optional<tools::WorkspaceRoot> workspace_root;
    // The workspace's rules when the caller has read them already; none: read from workspace_root.
    std::optional<std::string> workspace_rules;
    // Folders the file tools refuse whatever the workspace (the app's data root and app-data folder).
    std::vector<std::filesystem::path> protected_folders;
    // The folder of the workspace the session is bound to: approvals given for the workspace are
    // kept under it and added to its stored tool whitelist. None: they cover the session only.
    std::optional<std::string> approval_workspace;
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<db::Pool> audit_pool;  // null: no run audit at all
    std::shared_ptr<tools::ToolRegistry> tools;
    SessionEventSink sink;
    ConcurrencyControllerPtr concurrency;  // null: no gates
    ArtifactRenderOptions artifacts;
    ToolCallRunner tool_runner;  // null: a round that asks for tools ends the turn
    db::StoreEnv env;            // ids and clock of every row and time the turn writes
    RetrySleeper retry_sleeper;  // null: the token's cancellable sleep
    // Resolves the specialists a message with media is delegated to; null: no delegation.
    DelegationResolver delegation_resolver;
    // Where delegated media work is recorded as tasks and their exchanges; null: not recorded.
    std::shared_ptr<db::Pool> task_pool;
    // Cancelled when the application quits. A turn stopped by it leaves its rows as they stand
    // (turn and thread "running", the answer streaming with the text received so far), so the
    // next start settles and reports it as interrupted, as after a crash. Unset: every stop is
    // the user's.
    std::optional<core::CancellationToken> app_exit;
    std::chrono::milliseconds stream_watch{30'000};
    std::chrono::milliseconds title_call_limit{10'000};
};

}  // namespace kestrune::agent
