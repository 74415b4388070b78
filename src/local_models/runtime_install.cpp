#include "local_models/runtime_install.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/library_symbols.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/url.hpp"
#include "core/uuid.hpp"
#include "local_models/activity.hpp"
#include "local_models/llama_runtime.hpp"
#include "local_models/manager.hpp"
#include "local_models/runtime_archive.hpp"
#include "local_models/tree.hpp"
#include "platform/atomic_file.hpp"
#include "security/artifact_file.hpp"

namespace kestrune::local_models {
namespace runtime_install_detail {
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kestrune_desktop::local_models";

std::string lower(std::string_view text) {
    return security::lowercase_ascii(text).value_or(std::string());
}

struct Job {
    LocalModelManager& manager;
    ProgressSink events;
    std::string task_id;
    RuntimeInstallRequest request;
    core::CancellationToken token;
};

// Records the job's state, then reports the same values.
void report(const Job& job, std::string phase, std::string status, uint64_t downloaded, std::optional<uint64_t> total,
            std::optional<float> percentage, bool event_first = false) {
    const LocalModelActivity record{"runtime",    job.task_id, std::nullopt,         std::move(phase),
                                    downloaded,   total,       percentage,           std::move(status),
                                    std::nullopt, 0,           job.manager.now_ms(), false};
    record_job_progress(job.manager, JobEvents{job.events, kRuntimeProgressEvent}, record,
                        "runtime install progress not recorded", event_first);
}

struct Source {
    std::string url;
    std::string version;
    std::optional<std::string> sha256;
    // ".zip" or ".tar.gz": names the partial archive.
    std::string extension;
};

std::string extension_of(std::string_view name) {
    return lower(name).ends_with(".zip") ? ".zip" : ".tar.gz";
}

core::Result<Source> latest_release(const Job& job, const core::http::Client& client) {
    core::http::Request request;
    request.url = job.manager.releases_base_url + std::string(kLatestReleasePath);
    auto response = client.request(request, &job.token);
    if (!response) return std::unexpected(unanswered_error(response.error()));
    if (response->status() >= 400)
        return core::fail("runtime release lookup failed with HTTP " + http_status_text(response->status()));
    nlohmann::json release = nlohmann::json::parse(response->body, nullptr, false);
    if (release.is_discarded()) return core::fail("the runtime release reply is not JSON");
    const std::string version = core::json::string_member(release, "tag_name").value_or("latest");
    if (!is_safe_version(version)) return core::fail(std::string(kUnsafeVersionText));
    RuntimeAsset asset = TRY(choose_runtime_asset(release, release_architecture()));
    TRY(check_web_address(asset.url));
    return Source{asset.url, version, asset.sha256, extension_of(asset.name)};
}

core::Result<Source> source_of(const Job& job, const core::http::Client& client) {
    if (!job.request.url) return latest_release(job, client);
    const std::string& url = *job.request.url;
    return Source{url, job.request.version.value_or("custom"), std::nullopt, extension_of(url)};
}

void remove_ignoring(const fs::path& path, std::string_view why) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) core::log_ignored_error(why, core::Error(file_error_text(ec)));
}

// Downloads the archive into the partial file; gives its size and the total the server declared.
struct Downloaded {
    uint64_t bytes = 0;
    std::optional<uint64_t> total;
};

core::Result<Downloaded> download(const Job& job, const core::http::Client& client, const Source& source,
                                  const fs::path& partial) {
    core::http::Request request;
    request.url = source.url;
    auto response = client.open(request, &job.token);
    if (!response) {
        if (job.token.is_cancelled()) return core::fail(std::string(kRuntimeCancelledText));
        return std::unexpected(unanswered_error(response.error()));
    }
    const int status = response->status();
    if (status < 200 || status > 299)
        return core::fail("runtime download failed with HTTP " + http_status_text(status));
    Downloaded out;
    if (!response->headers().contains("Transfer-Encoding"))
        if (auto length = response->headers().get("Content-Length")) out.total = core::parse_u64_text(*length);
    OutputFile file = TRY(OutputFile::open(partial, false));
    out.bytes = TRY(stream_body_to_file(*response, file, 0, job.manager, job.token,
                                        core::Error(std::string(kRuntimeCancelledText)), [&](uint64_t written) {
                                            std::optional<float> pct;
                                            if (out.total) pct = percentage_of(written, *out.total);
                                            report(job, "download", "running", written, out.total, pct);
                                        }));
    TRY(file.sync());
    return out;
}

// Downloaded code runs only when it is what the release published.
core::Status verify(const Source& source, const fs::path& partial) {
    const auto digest = core::sha256_file_hex(partial);
    if (source.sha256) {
        if (!digest || *digest != lower(*source.sha256)) {
            remove_ignoring(partial, "the refused runtime archive stays");
            return core::fail(std::string(kRuntimeChecksumText));
        }
        return {};
    }
    core::log::info(kTarget, "runtime archive without a published digest",
                    {{"url", core::url::shown(source.url)}, {"sha256", digest.value_or("unreadable")}});
    return {};
}

// The folder of the first "llama-server" in the unpacked tree (letter case aside).
std::optional<fs::path> server_folder(const fs::path& extracted) {
    for (const auto& entry : list_tree(extracted)) {
        std::error_code ec;
        if (!fs::is_regular_file(entry, ec)) continue;
        if (lower(entry.filename().string()) == kServerProgramName) return entry.parent_path();
    }
    return std::nullopt;
}

core::Status install(const Job& job, const fs::path& runtime_dir, const Source& source, const fs::path& partial) {
    const fs::path extracted = runtime_dir / (source.version + ".extract");
    auto archive = read_optional_file(partial);
    if (!archive || !*archive) return core::fail(std::string(kExtractFailedText));
    if (auto unpacked = unpack_runtime_archive(**archive, extracted, [](const fs::path&) { return core::Status{}; });
        !unpacked) {
        core::log::warn(kTarget, kExtractFailedText, {{"error", unpacked.error().full_text()}});
        // A broken archive needs no more words; a missing libarchive is the user's to install, so
        // the package it names stays in the text.
        if (unpacked.error().kind() == core::kLibraryMissingKind)
            return core::fail(std::string(kExtractFailedText) + ": " + unpacked.error().full_text());
        return core::fail(std::string(kExtractFailedText));
    }
    // The program runs under its exact name: a folder whose file differs in letter case would
    // leave an older server in place and record it as the new one.
    const auto folder = server_folder(extracted);
    if (!folder || !fs::is_regular_file(server_program_path(*folder)))
        return core::fail(std::string(kArchiveWithoutServerText));
    TRY(copy_tree(*folder, runtime_dir));
    const fs::path program = server_program_path(runtime_dir);
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return core::fail(std::string(kArchiveWithoutServerText));
    fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) return core::fail(file_error_text(ec));
    auto digest = core::sha256_file_hex(program);
    if (!digest) return core::fail("the installed llama-server could not be read");
    const RuntimeManifest manifest{source.version, program.string(), job.manager.now_ms(), std::move(*digest)};
    TRY(platform::write_file_synced(runtime_manifest_path(runtime_dir), pretty_json(manifest)));
    remove_ignoring(partial, "the runtime archive stays beside the runtime");
    remove_ignoring(extracted, "the unpacked runtime archive stays beside the runtime");
    return {};
}

core::Result<Downloaded> run(const Job& job) {
    const core::http::Client client = job_client(job.manager, kRuntimeUserAgent);
    const Source source = TRY(source_of(job, client));
    report(job, "download", "running", 0, std::nullopt, 0.0f);
    const fs::path runtime_dir = runtime_folder(job.manager.root());
    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec) return core::fail(file_error_text(ec));
    const fs::path partial = runtime_dir / (source.version + source.extension + ".part");
    const Downloaded got = TRY(download(job, client, source, partial));
    TRY(verify(source, partial));
    report(job, "extract", "running", got.bytes, got.total, 100.0f, true);
    TRY(install(job, runtime_folder(job.manager.root()), source, partial));
    return got;
}

// The task leaves the map before its end is reported, so the runtime no longer reads
// "installing" for whoever sees the end.
void finish(const Job& job, const core::Result<Downloaded>& outcome) {
    // Held until the end is recorded, so a move of the tree cannot begin in between.
    const auto use = job.manager.root_use.hold();
    job.manager.runtime_tasks.erase(job.task_id);
    if (outcome) {
        report(job, "complete", "complete", outcome->bytes, outcome->total, 100.0f);
        return;
    }
    finish_failed_job(job.manager, JobEvents{job.events, kRuntimeProgressEvent}, job.task_id, std::nullopt, job.token,
                      outcome.error(), kRuntimeTaskFailedText);
}

std::optional<std::string> published_sha256(const nlohmann::json& asset) {
    auto it = asset.find("digest");
    if (it == asset.end() || !it->is_string()) return std::nullopt;
    const std::string digest = it->get<std::string>();
    if (!digest.starts_with("sha256:")) return std::nullopt;
    return digest.substr(7);
}

}  // namespace runtime_install_detail

std::string releases_base_url_from_environment() {
    const char* value = std::getenv(std::string(kReleasesUrlVariable).c_str());
    std::string url = value && *value ? value : std::string(kDefaultReleasesUrl);
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

std::string release_architecture() {
    struct utsname name {};
    if (::uname(&name) != 0) return "x64";
    const std::string machine = name.machine;
    if (machine == "x86_64") return "x64";
    if (machine == "aarch64") return "arm64";
    return machine;
}

bool is_safe_version(std::string_view version) {
    if (version.empty() || version == "." || version == "..") return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

core::Result<RuntimeAsset> choose_runtime_asset(const nlohmann::json& release, std::string_view architecture) {
    using runtime_install_detail::lower;
    std::vector<std::pair<std::string, const nlohmann::json*>> candidates;
    if (release.is_object() && release.contains("assets") && release["assets"].is_array()) {
        for (const auto& asset : release["assets"]) {
            if (!asset.is_object()) continue;
            auto name = asset.find("name");
            auto url = asset.find("browser_download_url");
            if (name == asset.end() || url == asset.end() || !name->is_string() || !url->is_string()) continue;
            candidates.emplace_back(lower(name->get<std::string>()), &asset);
        }
    }
    auto fits = [&](const std::string& name) {
        return (name.ends_with(".tar.gz") || name.ends_with(".zip")) &&
               (name.find("ubuntu") != std::string::npos || name.find("linux") != std::string::npos) &&
               name.find(architecture) != std::string::npos;
    };
    static constexpr std::array<std::string_view, 6> kBound = {"source", "cuda", "vulkan", "rocm", "hip", "sycl"};
    auto unbound = [&](const std::string& name) {
        return std::none_of(kBound.begin(), kBound.end(),
                            [&](std::string_view word) { return name.find(word) != std::string::npos; });
    };
    auto pick = [&](const nlohmann::json& asset) {
        return RuntimeAsset{asset["name"].get<std::string>(), asset["browser_download_url"].get<std::string>(),
                            runtime_install_detail::published_sha256(asset)};
    };
    for (const auto& [name, asset] : candidates)
        if (fits(name) && unbound(name)) return pick(*asset);
    for (const auto& [name, asset] : candidates)
        if (fits(name)) return pick(*asset);
    return core::fail(std::string(kNoCompatibleAssetText));
}

core::Result<std::string> start_runtime_install(const LocalJobHost& host, const RuntimeInstallRequest& request) {
    LocalModelManager& manager = host.manager;
    // Until the task is registered, where a move of the tree sees it.
    const auto use = TRY(manager.root_use.enter());
    {
        std::lock_guard lock(manager.state_mutex);
        if (manager.state.server) return core::fail(std::string(kStopServerFirstText));
    }
    if (!request.force && install_embedded_runtime(manager).status == RuntimeStatusKind::ready)
        return core::fail(std::string(kRuntimeAlreadyInstalledText));
    if (request.url) {
        TRY(check_web_address(*request.url));
        if (request.version && !is_safe_version(*request.version)) return core::fail(std::string(kUnsafeVersionText));
    }
    JobTicket ticket = TRY(JobTicket::take(host.background));
    const std::string task_id = core::default_ids().next_id();
    // Two installs would write the same files.
    if (!manager.runtime_tasks.insert_unless_prefixed("", task_id, ticket.token()))
        return core::fail(std::string(kRuntimeInstallRunningText));
    const uint64_t now = manager.now_ms();
    const LocalModelActivity queued{"runtime", task_id,  std::nullopt, "queued", 0,   std::nullopt,
                                    0.0f,      "queued", std::nullopt, now,      now, false};
    if (auto recorded = update_activity(manager, queued); !recorded) {
        manager.runtime_tasks.erase(task_id);
        return std::unexpected(recorded.error());
    }
    auto job = std::make_shared<runtime_install_detail::Job>(
        runtime_install_detail::Job{manager, host.events, task_id, request, ticket.token()});
    spawn_local_job(std::move(ticket),
                    [job] { runtime_install_detail::finish(*job, runtime_install_detail::run(*job)); });
    return task_id;
}

core::Status cancel_runtime_install(LocalModelManager& manager, const std::string& task_id) {
    if (!manager.runtime_tasks.cancel(task_id)) return core::fail(std::string(kRuntimeTaskNotFoundText));
    return {};
}

}  // namespace kestrune::local_models
