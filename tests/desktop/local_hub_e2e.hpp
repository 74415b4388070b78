// Shared by the local model tests against the real binary: the hub path of the small model they
// fetch, bridge calls given the time downloads and installs take, a fake release listing that
// offers a runtime archive, and the app started with the hub and the releases on a fake server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "local_models/runtime_install.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/fake_http_server.hpp"

namespace kestrune::test::local_hub {

using json = nlohmann::json;
using test::AppProcess;
using test::AppProcessOptions;
using test::ScriptedResponse;

inline constexpr const char* kModelPath =
    "/M4-ai/TinyMistral-248M-v2-Instruct-GGUF/resolve/main/TinyMistral-248M-v2-Instruct.Q2_K.gguf";

inline std::pair<int, nlohmann::json> call(const AppProcess& app, std::string_view command,
                                           const nlohmann::json& args = nlohmann::json::object()) {
    return bridge_call(app, command, args, std::chrono::milliseconds(90000));
}

// Lists release "b7100" with `archive` as this machine's asset (its digest included); returns the
// asset's path on `net`, for the caller to serve the archive there as it likes.
inline std::string list_runtime_release(FakeHttpServer& net, const std::string& archive) {
    const std::string asset = "llama-b7100-bin-ubuntu-" + local_models::release_architecture() + ".tar.gz";
    const nlohmann::json listing = {
        {"tag_name", "b7100"},
        {"assets", nlohmann::json::array({{{"name", asset},
                                           {"browser_download_url", net.url("/a/" + asset)},
                                           {"digest", "sha256:" + core::sha256_hex(archive)}}})}};
    net.set_route("GET", std::string(local_models::kLatestReleasePath), ScriptedResponse::json(200, listing.dump()));
    return "/a/" + asset;
}

// The app started with its model hub and runtime releases on `net`.
inline std::unique_ptr<AppProcess> start_on_hub(const FakeHttpServer& net, AppProcessOptions options = {}) {
    options.env["KESTRUNE_HUB_URL"] = net.base_url();
    options.env["KESTRUNE_RELEASES_URL"] = net.base_url();
    return start_app(std::move(options));
}

}  // namespace kestrune::test::local_hub
