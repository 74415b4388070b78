// "activity.json": the durable list of model downloads and runtime installs (at most 80 records).
// Jobs record their state as they go; a job that no longer runs but is still "queued" or
// "running" (left by an earlier run, or ended without finishing its record) is marked "stale"
// when the list is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/result.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

class LocalModelManager;

inline constexpr std::size_t kMaxActivityRecords = 80;
// The error of a record whose job was interrupted.
inline constexpr std::string_view kInterruptedActivityText = "任务已中断，可从保留的部分文件继续";

// The list as stored (empty when the file is missing); the reader's text when it does not read.
// A record kept before failures were, whose error is this application's own words for a cancelled
// download or an interrupted job, is read with that failure. Neither takes the activity lock.
core::Result<std::vector<LocalModelActivity>> read_activity_file(const std::filesystem::path& root);
core::Status write_activity_file(const std::filesystem::path& root, const std::vector<LocalModelActivity>& list);

// Puts the record in place of the one with its task id (keeping the stored start when its own is
// 0) or appends it; keeps the 80 most recently updated, oldest first.
core::Status update_activity(LocalModelManager& manager, const LocalModelActivity& record);

// Records the end of a failed job: status and phase, the message and what failed, now; resumable
// for a download that did not complete. A task without a record gets an "unknown" one. Gives the
// stored record.
core::Result<LocalModelActivity> finish_activity(LocalModelManager& manager, std::string_view task_id,
                                                 std::string_view status, std::string_view message,
                                                 std::optional<core::Failure> failure = std::nullopt);

// Marks "queued" and "running" records whose job is not registered as "stale", with the
// interrupted text and local_job_interrupted (resumable for a
// download when a ".part" file lies in "models"), writes the file only when something changed, and
// gives the whole list, most recently updated first.
core::Result<std::vector<LocalModelActivity>> reconcile_interrupted_activity(LocalModelManager& manager);

}  // namespace kestrune::local_models
