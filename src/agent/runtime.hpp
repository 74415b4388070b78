// The agent turn: one user message in, the agent's answer out. run_turn writes the turn, the user
// item and the run's audit rows, builds the model input, runs gated and retried streaming model
// rounds (items flushed to the store while every delta goes out as a session event at once),
// enforces the turn's limits and closes the turn, the run and the thread. run_turn_with_timeout
// puts a time limit around it and closes a timed-out turn properly. Every turn opens here, a
// message whose media go to specialists first included: the turn asks for their evidence once its
// rows are stored and sends the model that instead of the message.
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
#include "agent/turn_persistence.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "provider/json_box.hpp"
#include "provider/message.hpp"
#include "provider/provider_client.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kRuntimeLogTarget = "kestrune_agent::runtime";
inline constexpr uint32_t kMaxModelAttempts = 5;
// A streaming answer is written to the store when this much new text gathered or this long
// passed. Each write rewrites the whole text, so beyond kFlushSpanBytes stored both steps grow with
// what is stored (new text as long as the stored text; one interval per span stored), which keeps
// the total written a fixed multiple of the answer's length however long it grows.
inline constexpr std::size_t kFlushBytes = 4096;
inline constexpr int64_t kFlushIntervalMs = 100;
inline constexpr std::size_t kFlushSpanBytes = 64 * 1024;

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
using RetrySleeper = std::function<bool(std::chrono::milliseconds delay, const core::CancellationToken& cancel)>;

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

std::string turn_timeout_error(uint64_t timeout_ms);  // "turn timed out after {}ms"
inline constexpr std::string_view kTurnInterruptedByExitText = "turn interrupted: Kestrune is quitting";

// One turn from start to end: the turn id, or the error text.
core::Result<std::string> run_turn(AgentRuntime& runtime, TurnRequest& request);

// run_turn under the request's time limit, on the calling thread. When the limit passes, the
// turn is cancelled, waited for, and closed: turn "failed" with code "timeout", thread and run "failed", streaming items
// "failed", turn_failed emitted; the outcome is "turn timed out after {}ms".
core::Result<std::string> run_turn_with_timeout(AgentRuntime& runtime, TurnRequest& request);

// Writes one run_events row with the counter's value as sequence, then increments the counter;
// nothing without an audit pool or run id. A failed insert is logged and ignored.
void persist_run_event(AgentRuntime& runtime, const std::optional<std::string>& run_id, int64_t& sequence,
                       std::string_view event_type, const nlohmann::json& payload);

// The stored text forms: finish reasons "stop", "length", "toolcalls", "contentfilter", "error";
// error kinds "network", "authentication", "ratelimit", "servererror", "clienterror", "parse",
// "timeout", "cancelled", "unknown".
std::string_view finish_reason_store_name(provider::FinishReason reason);
std::string_view error_kind_store_name(provider::ProviderErrorKind kind);
// The round's retry rule on the error record (not on the attempt count).
bool is_retryable_round_error(const provider::ProviderError& error);

}  // namespace kestrune::agent
