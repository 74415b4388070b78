#include "local_models/activity.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/record_impl.hpp"
#include "local_models/download.hpp"
#include "local_models/manager.hpp"
#include "local_models/tree.hpp"

namespace kestrune::local_models {
namespace activity_detail {
namespace fs = std::filesystem;

bool has_partial_download(const fs::path& models) {
    std::error_code ec;
    fs::directory_iterator it(models, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (it->path().filename().string().ends_with(".part")) return true;
    }
    return false;
}

// What a record kept before failures were says in this application's own words: a download's
// cancel, or a job an earlier run left unfinished.
void add_known_failure(LocalModelActivity& record) {
    if (record.failure || !record.error) return;
    if (record.status == "cancelled" && *record.error == kDownloadCancelledText)
        record.failure = core::failure<core::FailureCode::download_cancelled>();
    else if (record.status == "stale" && *record.error == kInterruptedActivityText)
        record.failure = core::failure<core::FailureCode::local_job_interrupted>();
}

}  // namespace activity_detail

core::Result<std::vector<LocalModelActivity>> read_activity_file(const std::filesystem::path& root) {
    auto text = TRY(read_optional_file(activity_path(root)));
    if (!text) return std::vector<LocalModelActivity>{};
    auto list = core::json::from_text<std::vector<LocalModelActivity>>(*text);
    if (!list) return core::fail(list.error().message());
    for (auto& record : *list) activity_detail::add_known_failure(record);
    return std::move(*list);
}

core::Status write_activity_file(const std::filesystem::path& root, const std::vector<LocalModelActivity>& list) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return core::fail(file_error_text(ec));
    return write_json_atomic(activity_path(root), list);
}

core::Status update_activity(LocalModelManager& manager, const LocalModelActivity& record) {
    std::lock_guard lock(manager.activity_mutex);
    const auto root = manager.root();
    auto list = TRY(read_activity_file(root));
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.task_id == record.task_id; });
    if (it != list.end()) {
        const uint64_t started = it->started_at_ms;
        *it = record;
        if (record.started_at_ms == 0) it->started_at_ms = started;
    } else {
        list.push_back(record);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.updated_at_ms < b.updated_at_ms; });
    if (list.size() > kMaxActivityRecords)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxActivityRecords));
    return write_activity_file(root, list);
}

core::Result<LocalModelActivity> finish_activity(LocalModelManager& manager, std::string_view task_id,
                                                 std::string_view status, std::string_view message,
                                                 std::optional<core::Failure> failure) {
    std::lock_guard lock(manager.activity_mutex);
    const auto root = manager.root();
    auto list = TRY(read_activity_file(root));
    const uint64_t now = manager.now_ms();
    LocalModelActivity out;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.task_id == task_id; });
    if (it != list.end()) {
        it->status = std::string(status);
        it->phase = std::string(status);
        it->error = std::string(message);
        it->failure = failure;
        it->updated_at_ms = now;
        it->resumable = it->kind == "download" && status != "complete";
        out = *it;
    } else {
        out.kind = "unknown";
        out.task_id = std::string(task_id);
        out.phase = std::string(status);
        out.status = std::string(status);
        out.error = std::string(message);
        out.failure = std::move(failure);
        out.started_at_ms = now;
        out.updated_at_ms = now;
        out.resumable = false;
        list.push_back(out);
    }
    TRY(write_activity_file(root, list));
    return out;
}

core::Result<std::vector<LocalModelActivity>> reconcile_interrupted_activity(LocalModelManager& manager) {
    const auto download_keys = manager.download_tasks.keys();
    const auto runtime_keys = manager.runtime_tasks.keys();
    const std::set<std::string> downloads(download_keys.begin(), download_keys.end());
    const std::set<std::string> runtimes(runtime_keys.begin(), runtime_keys.end());
    const auto root = manager.root();
    const bool has_partial = activity_detail::has_partial_download(root / "models");
    std::vector<LocalModelActivity> list;
    {
        std::lock_guard lock(manager.activity_mutex);
        list = TRY(read_activity_file(root));
        const uint64_t now = manager.now_ms();
        bool changed = false;
        for (auto& record : list) {
            const auto& live = record.kind == "runtime" ? runtimes : downloads;
            if (live.contains(record.task_id)) continue;
            if (record.status != "running" && record.status != "queued") continue;
            record.status = "stale";
            record.phase = "stale";
            record.error = std::string(kInterruptedActivityText);
            record.failure = core::failure<core::FailureCode::local_job_interrupted>();
            record.updated_at_ms = now;
            record.resumable = record.kind == "download" && has_partial;
            changed = true;
        }
        if (changed) TRY(write_activity_file(root, list));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.updated_at_ms > b.updated_at_ms; });
    return list;
}

}  // namespace kestrune::local_models
