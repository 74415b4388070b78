#include "local_models/download.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "core/digest.hpp"
#include "core/ignore_error.hpp"
#include "core/number_text.hpp"
#include "core/record_impl.hpp"
#include "core/uuid.hpp"
#include "local_models/activity.hpp"
#include "local_models/catalog.hpp"
#include "local_models/installed.hpp"
#include "local_models/manager.hpp"
#include "local_models/memory_fit.hpp"
#include "local_models/tree.hpp"
#include "platform/hardware.hpp"

namespace kestrune::local_models {

namespace download_detail {
namespace fs = std::filesystem;

struct Job {
    LocalModelManager& manager;
    ProgressSink events;
    std::string task_id;
    std::string model_id;
    // With the address to fetch in download_url.
    CatalogQuantization quantization;
    std::optional<std::string> expected_sha256;
    core::CancellationToken token;
    uint64_t started_at_ms = 0;
};

// What a cancelled download fails with; the page tells it from its failure.
core::Error cancelled_error() {
    return core::with_failure(core::Error(std::string(kDownloadCancelledText)),
                              core::failure<core::FailureCode::download_cancelled>());
}

// Records the job's state, then reports the same values.
void report(const Job& job, std::string phase, std::string status, uint64_t downloaded, std::optional<uint64_t> total,
            std::optional<float> percentage, bool resumable) {
    const LocalModelActivity record{
        "download", job.task_id,       job.model_id, std::move(phase),  downloaded,           total,
        percentage, std::move(status), std::nullopt, job.started_at_ms, job.manager.now_ms(), resumable};
    record_job_progress(job.manager, JobEvents{job.events, kDownloadProgressEvent}, record,
                        "download progress not recorded");
}

uint64_t partial_size(const fs::path& partial) {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

// The first byte a 206 reply holds, from "Content-Range: bytes START-END/TOTAL".
std::optional<uint64_t> range_start(const core::http::Headers& headers) {
    auto value = headers.get("Content-Range");
    if (!value) return std::nullopt;
    std::string_view text = *value;
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return core::parse_decimal_u64(text.substr(0, dash));
}

std::optional<uint64_t> declared_length(const core::http::Headers& headers) {
    if (headers.contains("Transfer-Encoding")) return std::nullopt;
    auto value = headers.get("Content-Length");
    if (!value) return std::nullopt;
    return core::parse_u64_text(*value);
}

core::Result<core::http::Response> fetch(const Job& job, const core::http::Client& client, uint64_t from) {
    core::http::Request request;
    request.url = job.quantization.download_url;
    if (from > 0) request.headers.set("Range", "bytes=" + std::to_string(from) + "-");
    auto response = client.open(request, &job.token);
    if (!response) {
        if (job.token.is_cancelled()) return std::unexpected(cancelled_error());
        return std::unexpected(unanswered_error(response.error()));
    }
    const int status = response->status();
    if (status < 200 || status > 299) return core::fail("download failed with HTTP " + http_status_text(status));
    return std::move(*response);
}

core::Status record_installed(const Job& job, const fs::path& final_path, uint64_t size,
                              const std::optional<std::string>& digest) {
    std::lock_guard lock(job.manager.manifest_mutex);
    auto list = TRY(load_installed_models(job.manager));
    const std::string& name = job.quantization.name;
    std::erase_if(list, [&](const InstalledModel& m) { return m.model_id == job.model_id && m.quantization == name; });
    list.push_back(InstalledModel{job.model_id, name, final_path.string(), size, digest, job.manager.now_ms(),
                                  InstalledModelStatus::verified, default_parameters_for_model(job.model_id, name)});
    return write_json_atomic(manifest_path(job.manager.root()), list);
}

// What a finished download reports.
struct Finished {
    uint64_t downloaded = 0;
    std::optional<uint64_t> total;
};

core::Result<Finished> run(const Job& job) {
    const fs::path models = job.manager.root() / "models";
    std::error_code ec;
    fs::create_directories(models, ec);
    if (ec) return core::fail(file_error_text(ec));
    const fs::path partial = models / (job.quantization.file_name + ".part");
    const fs::path final_path = models / job.quantization.file_name;
    const core::http::Client client = job_client(job.manager, {});

    uint64_t existing = partial_size(partial);
    core::http::Response response = TRY(fetch(job, client, existing));
    bool resume = existing > 0 && response.status() == 206;
    if (resume && range_start(response.headers()) != existing) {
        // The server sent another range than the one asked for: appending it would corrupt the
        // file, so it starts over from the first byte.
        existing = 0;
        resume = false;
        if (range_start(response.headers()) != 0) response = TRY(fetch(job, client, 0));
    }
    std::optional<uint64_t> total = declared_length(response.headers());
    if (total && resume)
        total = *total > std::numeric_limits<uint64_t>::max() - existing ? std::numeric_limits<uint64_t>::max()
                                                                         : *total + existing;
    OutputFile file = TRY(OutputFile::open(partial, resume));
    const uint64_t start = resume ? existing : 0;

    const uint64_t downloaded = TRY(
        stream_body_to_file(response, file, start, job.manager, job.token, cancelled_error(), [&](uint64_t written) {
            std::optional<float> pct;
            if (total) pct = percentage_of(written, *total);
            report(job, "download", "running", written, total, pct, true);
        }));
    TRY(file.sync());

    const auto digest = core::sha256_file_hex(partial);
    const auto& expected = job.expected_sha256 ? job.expected_sha256 : job.quantization.sha256;
    if (expected && (!digest || *digest != *expected)) {
        fs::remove(partial, ec);
        return core::fail(std::string(kDownloadChecksumText));
    }
    fs::rename(partial, final_path, ec);
    if (ec) return core::fail(file_error_text(ec));
    TRY(record_installed(job, final_path, downloaded, digest));
    return Finished{downloaded, total};
}

// The task leaves the map before its end is reported, so whoever sees the end may start the
// same download again at once.
void finish(const Job& job, const core::Result<Finished>& outcome) {
    // Held until the end is recorded, so a move of the tree cannot begin in between.
    const auto use = job.manager.root_use.hold();
    job.manager.download_tasks.erase(job.task_id);
    if (outcome) {
        report(job, "complete", "complete", outcome->downloaded, outcome->total, 100.0f, false);
        return;
    }
    finish_failed_job(job.manager, JobEvents{job.events, kDownloadProgressEvent}, job.task_id, job.model_id, job.token,
                      outcome.error(), kDownloadTaskFailedText);
}

}  // namespace download_detail

std::string format_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

core::Status check_free_disk_space(uint64_t need_bytes, uint64_t free_bytes) {
    if (need_bytes <= free_bytes) return {};
    return core::fail("not enough free disk space: need " + format_size(need_bytes) + ", have " +
                      format_size(free_bytes));
}

core::Result<std::string> start_model_download(const LocalJobHost& host, const DownloadRequest& request) {
    LocalModelManager& manager = host.manager;
    // Until the task is registered, where a move of the tree sees it.
    const auto use = TRY(manager.root_use.enter());
    auto model = find_catalog_model(manager.hub_base_url(), request.model_id);
    if (!model) return core::fail(std::string(kModelNotFoundText));
    auto quantization = std::find_if(model->quantizations.begin(), model->quantizations.end(),
                                     [&](const auto& q) { return q.name == request.quantization; });
    if (quantization == model->quantizations.end()) return core::fail(std::string(kQuantizationNotFoundText));
    if (request.url) quantization->download_url = *request.url;
    TRY(check_web_address(quantization->download_url));

    if (auto free = manager.hardware_source().free_disk_bytes(manager.root())) {
        const uint64_t size = quantization->size_bytes;
        const uint64_t need = size > std::numeric_limits<uint64_t>::max() - kDownloadSpareBytes
                                  ? std::numeric_limits<uint64_t>::max()
                                  : size + kDownloadSpareBytes;
        TRY(check_free_disk_space(need, *free));
    }

    JobTicket ticket = TRY(JobTicket::take(host.background));
    const std::string prefix = request.model_id + ":" + quantization->name + ":";
    const std::string task_id = prefix + core::default_ids().next_id();
    // One partial file per quantization: a second download would write into the same file.
    if (!manager.download_tasks.insert_unless_prefixed(prefix, task_id, ticket.token()))
        return core::fail(std::string(kAlreadyDownloadingText));
    const uint64_t now = manager.now_ms();
    const LocalModelActivity queued{"download", task_id,  request.model_id, "queued", 0,   quantization->size_bytes,
                                    0.0f,       "queued", std::nullopt,     now,      now, true};
    if (auto recorded = update_activity(manager, queued); !recorded) {
        manager.download_tasks.erase(task_id);
        return std::unexpected(recorded.error());
    }
    auto job = std::make_shared<download_detail::Job>(download_detail::Job{
        manager, host.events, task_id, request.model_id, *quantization, request.sha256, ticket.token(), now});
    spawn_local_job(std::move(ticket), [job] { download_detail::finish(*job, download_detail::run(*job)); });
    return task_id;
}

core::Status cancel_model_download(LocalModelManager& manager, const std::string& task_id) {
    if (!manager.download_tasks.cancel(task_id)) return core::fail(std::string(kDownloadTaskNotFoundText));
    return {};
}

}  // namespace kestrune::local_models
