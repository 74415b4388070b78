// The online install of the llama.cpp runtime: the archive of the runtime project's latest Linux
// release (or one the caller names) downloaded in the background, checked against the digest the
// release publishes, unpacked with the shared extractor, and the folder holding "llama-server"
// copied into the runtime folder with "runtime.json" recording the program's digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "local_models/transfer.hpp"

namespace kestrune::local_models {

inline constexpr std::string_view kDefaultReleasesUrl = "https://api.github.com";
// Names another release API (a loopback fake one in tests); read once at start-up.
inline constexpr std::string_view kReleasesUrlVariable = "KESTRUNE_RELEASES_URL";
inline constexpr std::string_view kLatestReleasePath = "/repos/ggml-org/llama.cpp/releases/latest";
inline constexpr std::string_view kRuntimeUserAgent = "Kestrune/0.1 local-runtime";

inline constexpr std::string_view kStopServerFirstText = "stop the running local model before changing the runtime";
inline constexpr std::string_view kRuntimeAlreadyInstalledText = "runtime is already installed; use force to update it";
inline constexpr std::string_view kRuntimeInstallRunningText = "a runtime installation is already running";
inline constexpr std::string_view kUnsafeVersionText =
    "the runtime version must be a plain name of letters, digits and . _ + -";
inline constexpr std::string_view kNoCompatibleAssetText =
    "the latest llama.cpp release has no compatible Linux archive asset";
inline constexpr std::string_view kRuntimeCancelledText =
    "runtime installation cancelled; the partial archive was retained";
inline constexpr std::string_view kRuntimeChecksumText = "runtime archive checksum verification failed";
inline constexpr std::string_view kExtractFailedText = "failed to extract llama.cpp runtime archive";
inline constexpr std::string_view kArchiveWithoutServerText = "runtime archive did not contain llama-server";
inline constexpr std::string_view kRuntimeTaskNotFoundText = "runtime task not found";
inline constexpr std::string_view kRuntimeTaskFailedText = "runtime task failed";

// The release API's address from the environment (trailing slashes dropped), else the default.
std::string releases_base_url_from_environment();

// The machine's name in release asset names: "x64" on x86_64, "arm64" on aarch64, else the
// machine's own name.
std::string release_architecture();

// True for one file-name component of [A-Za-z0-9._+-] that is not "." or "..".
bool is_safe_version(std::string_view version);

// The archive chosen from a release reply, and the digest the release publishes for it.
struct RuntimeAsset {
    std::string name;
    std::string url;
    // Hexadecimal SHA-256 from the asset's "digest" ("sha256:<hex>").
    std::optional<std::string> sha256;
};

// First a ".tar.gz" or ".zip" for Linux ("ubuntu" or "linux") and this architecture that is not
// bound to a driver or the sources (no "source", "cuda", "vulkan", "rocm", "hip", "sycl"), then
// any such archive for Linux and this architecture; else kNoCompatibleAssetText.
core::Result<RuntimeAsset> choose_runtime_asset(const nlohmann::json& release, std::string_view architecture);

struct RuntimeInstallRequest {
    std::optional<std::string> url;
    std::optional<std::string> version;
    bool force = false;
};

// Checks the request (no running server, the runtime missing unless forced, a web address and a
// safe version, no other install running), records the queued job and starts it. Gives the task
// id at once.
core::Result<std::string> start_runtime_install(const LocalJobHost& host, const RuntimeInstallRequest& request);

// Marks the install's token; the download ends at once and the job records itself "cancelled".
core::Status cancel_runtime_install(LocalModelManager& manager, const std::string& task_id);

}  // namespace kestrune::local_models
