// Model downloads: a catalogue quantization's file fetched in the background into
// "models/<file>.part" (continued with a range request when a partial file is there), reported
// through "activity.json" and "local-model-download-progress", checked against an expected
// digest, renamed into place and recorded in "manifest.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "core/result.hpp"
#include "local_models/transfer.hpp"

namespace kestrune::local_models {

inline constexpr std::string_view kDownloadProgressEvent = "local-model-download-progress";
inline constexpr std::string_view kQuantizationNotFoundText = "quantization not found";
inline constexpr std::string_view kDownloadTaskNotFoundText = "download task not found";
inline constexpr std::string_view kAlreadyDownloadingText = "this quantization is already downloading";
inline constexpr std::string_view kDownloadCancelledText = "download cancelled; partial file retained for resume";
inline constexpr std::string_view kDownloadChecksumText = "download checksum verification failed";
inline constexpr std::string_view kDownloadTaskFailedText = "download task failed";
// Room kept free beyond the model file itself.
inline constexpr uint64_t kDownloadSpareBytes = 536870912;

struct DownloadRequest {
    std::string model_id;
    // The quantization's name.
    std::string quantization;
    // Another address than the catalogue's, and an expected digest (64 hexadecimal digits,
    // compared as exact text).
    std::optional<std::string> url;
    std::optional<std::string> sha256;
};

// "1023 B", "1.5 KB", "512.0 MB", … up to TB.
std::string format_size(uint64_t bytes);

// Fails with "not enough free disk space: need {}, have {}" when need > free.
core::Status check_free_disk_space(uint64_t need_bytes, uint64_t free_bytes);

// Checks the request, the address and the free space, records the queued job and starts it.
// Gives the task id ("<model>:<quantization>:<uuid>") at once.
core::Result<std::string> start_model_download(const LocalJobHost& host, const DownloadRequest& request);

// Marks the download's token; the job ends at once and records itself "cancelled".
core::Status cancel_model_download(LocalModelManager& manager, const std::string& task_id);

}  // namespace kestrune::local_models
