// The local model server: llama-server started on the loopback interface for one installed model,
// its readiness wait, "endpoint.json", the model log line and the "local-model-status" event, its
// registration as the OpenAI-compatible provider "Local llama.cpp", the stop, and the endpoint
// check that notices a server that ended (or was left by an earlier run) as "stale". The server
// runs in a session of its own and outlives the app; a later run adopts it when it still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "local_models/progress_sink.hpp"
#include "local_models/records.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::local_models {

class LocalModelManager;

inline constexpr uint16_t kDefaultLocalModelPort = 4317;
inline constexpr std::string_view kLocalProviderName = "Local llama.cpp";
inline constexpr std::string_view kLocalModelStatusEvent = "local-model-status";
// A start lock file older than this was left by a start that never finished.
inline constexpr int64_t kStartLockStaleSeconds = 600;
// The key the provider is registered with: the server is started without a key and ignores it,
// but a provider without a credential is refused before any request.
inline constexpr std::string_view kLocalProviderPlaceholderKey = "kestrune-local-llama-server";

inline constexpr std::string_view kServerAlreadyRunningText =
    "another local model is already running; stop it before switching";
inline constexpr std::string_view kPortInUseText = "local model port {} is already in use";
inline constexpr std::string_view kModelNotInstalledText = "model is not installed and verified";
inline constexpr std::string_view kRuntimeNotInstalledText = "local runtime is not installed";
inline constexpr std::string_view kRuntimeIntegrityText = "local runtime failed its integrity check; install it again";
inline constexpr std::string_view kVisionMtpText =
    "vision and MTP parameters require a compatible projector/runtime asset before this model can start";
inline constexpr std::string_view kStartInProgressText =
    "another local model is already starting; wait for it to become ready";
inline constexpr std::string_view kLostStartRaceText = "another local model started while this model was launching";
inline constexpr std::string_view kNotReadyText =
    "llama-server did not bind local model port {} before the startup timeout";
inline constexpr std::string_view kStartedLog = "started local endpoint {}";
inline constexpr std::string_view kStoppedLog = "local endpoint stopped";
inline constexpr std::string_view kExitedLog = "local endpoint exited unexpectedly";

// root / "endpoint.json", root / "endpoint.starting.lock", root / "logs" / (id + ".jsonl") and the
// server's output, root / "logs" / (id + ".server.log").
std::filesystem::path endpoint_path(const std::filesystem::path& root);
std::filesystem::path start_lock_path(const std::filesystem::path& root);
std::filesystem::path model_log_path(const std::filesystem::path& root, std::string_view model_id);
std::filesystem::path server_output_path(const std::filesystem::path& root, std::string_view model_id);

// The server's arguments: model file, port, context size, the cache type for keys and values, and
// the chat template when it holds a non-blank character (passed unchanged).
std::vector<std::string> server_launch_args(const std::string& model_file, uint16_t port,
                                            const ModelParameters& parameters);

// local_model_start: the checks in order, the start lock, the launch, the readiness wait (ended
// early when the server exits), "endpoint.json", the log line, the event and the registration.
// The reply carries the registered model row's id in chat_model_id; the record does not.
core::Result<EndpointInfo> start_local_model(LocalModelManager& manager, db::Pool& pool, const ProgressSink& events,
                                             std::string_view model_id, std::optional<uint16_t> port);

// Ends the recorded server (events "stopping" and "stopped", files removed, log line). Nothing
// happens without one. Fails only with the log line's error.
core::Status stop_local_endpoint(LocalModelManager& manager, const ProgressSink& events);

// local_model_stop: stop_local_endpoint, then the provider and its models switched off, also when
// the log line failed (whose error is then the answer).
core::Status stop_local_model(LocalModelManager& manager, db::Pool& pool, const ProgressSink& events);

// Switches "Local llama.cpp" and its enabled models off; nothing without that provider.
core::Status disable_local_provider(db::Pool& pool);

// Inserts or brings up to date the provider "Local llama.cpp" (with a placeholder credential once)
// and its model row for the model; gives that row's id.
core::Result<std::string> register_local_provider(db::Pool& pool, std::string_view hub_base_url,
                                                  std::string_view model_id, const EndpointInfo& endpoint);

// local_model_endpoint: the recorded server ("stale" once when it ended, with log line and event),
// else a left "endpoint.json" as "stale" (removed, no log line, no event), else nothing. A stale
// answer switches the provider off first.
core::Result<std::optional<EndpointInfo>> check_local_endpoint(LocalModelManager& manager, db::Pool& pool,
                                                               const ProgressSink& events);

// Start-up: a server that "endpoint.json" names and that still runs the installed runtime's
// program is taken into the record as running; otherwise the file is left for the endpoint check.
void adopt_left_server(LocalModelManager& manager);

// One line in the model's log.
core::Status append_model_log(LocalModelManager& manager, std::string_view model_id, std::string_view level,
                              std::string_view message);

// Sends "local-model-status" (best effort; nothing with an empty sink).
void emit_local_model_status(const ProgressSink& events, const nlohmann::ordered_json& payload);

}  // namespace kestrune::local_models
