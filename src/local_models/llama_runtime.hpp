// The llama.cpp runtime in the "runtime" folder of the local-model tree: its status (ready when the
// server program is there), the install from the archive the build carries (tried whenever the
// runtime is missing), the install of any runtime archive (shared with the online install) and the
// progress event of runtime installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/enum_text.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

class LocalModelManager;

// The server program, directly in the runtime folder.
inline constexpr std::string_view kServerProgramName = "llama-server";
inline constexpr std::string_view kRuntimeProgressEvent = "local-model-runtime-progress";
inline constexpr std::string_view kEmbeddedVersionFallback = "embedded";
inline constexpr std::string_view kEmbeddedWithoutServerText =
    "embedded llama runtime zip did not contain the llama-server executable";
inline constexpr std::string_view kEmbeddedUnpackFailedLog =
    "failed to unpack the embedded llama.cpp runtime; falling back to online install";
inline constexpr std::string_view kRuntimeEmbeddedLog = "llama.cpp runtime is embedded in this executable";
inline constexpr std::string_view kRuntimeNotEmbeddedLog =
    "no embedded llama.cpp runtime in this build; local models fall back to online runtime install";

// Only missing, installing and ready are produced here; readers accept all five.
enum class RuntimeStatusKind { missing, installing, ready, updating, error };
KESTRUNE_ENUM_TEXTS(RuntimeStatusKind, kRuntimeStatusKinds, parse_runtime_status_kind, "missing", "installing", "ready",
                    "updating", "error")

struct RuntimeStatus {
    RuntimeStatusKind status = RuntimeStatusKind::missing;
    // From "runtime.json" when the runtime is ready and that file reads.
    std::optional<std::string> version;
    // The server program's full path when the runtime is ready.
    std::optional<std::string> executable;
    uint64_t checked_at_ms = 0;
    std::optional<std::string> error;
};
KESTRUNE_RECORD(RuntimeStatus)

// root / "runtime", and the server program and "runtime.json" in a runtime folder.
std::filesystem::path runtime_folder(const std::filesystem::path& root);
std::filesystem::path server_program_path(const std::filesystem::path& runtime_dir);
std::filesystem::path runtime_manifest_path(const std::filesystem::path& runtime_dir);

// "missing" without the server program; else "ready" with the version of "runtime.json" (null
// when that file is missing or does not read). Never fails.
RuntimeStatus read_runtime_status(const std::filesystem::path& runtime_dir, uint64_t now_ms);

// The "runtime.json" of the folder, or nothing when it is missing or does not read.
std::optional<RuntimeManifest> read_runtime_manifest(const std::filesystem::path& runtime_dir);

// Installs a runtime archive into `runtime_dir` as a whole: unpacked beside it, checked to hold the
// server program (else `missing_server_text`), the program made executable, "runtime.json" written
// with the version of the archive's "bundled-runtime.json" (`fallback_version` when that does not
// read, strictly: a byte-order mark does not) and the program's digest, then moved into place. A
// failure leaves the folder as it was.
core::Status install_runtime_archive(std::string_view archive, const std::filesystem::path& runtime_dir,
                                     std::string_view missing_server_text, std::string_view fallback_version,
                                     uint64_t installed_at_ms);

// The runtime status, installing the carried archive first when the runtime is missing and the
// build carries one. A failed install is logged as a warning and the status from before it
// ("missing") is given. Never fails.
RuntimeStatus install_embedded_runtime(LocalModelManager& manager);

// What local_model_runtime answers: "installing" while a runtime install job is registered, else
// install_embedded_runtime under the state lock.
RuntimeStatus local_runtime_status(LocalModelManager& manager);

// The archive this build carries in its constant data (empty without one).
std::string_view carried_runtime_archive();

// The start-up line saying whether the build carries a runtime archive.
void log_embedded_runtime(const LocalModelManager& manager);

}  // namespace kestrune::local_models
