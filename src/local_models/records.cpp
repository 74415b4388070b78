#include "local_models/records.hpp"

#include "core/record_impl.hpp"

namespace kestrune::local_models {

KESTRUNE_RECORD_FIELDS(ModelParameters, quantization, context_tokens, kv_cache_type, vision, mtp, chat_template)
KESTRUNE_RECORD_FIELDS(InstalledModel, model_id, quantization, file_path, file_size_bytes, sha256, installed_at_ms,
                       status, parameters)
KESTRUNE_RECORD_FIELDS(RuntimeManifest, version, executable, installed_at_ms, executable_sha256)
KESTRUNE_RECORD_FIELDS(BundledRuntimeManifest, version)
KESTRUNE_RECORD_FIELDS(LocalModelActivity, kind, task_id, model_id, KESTRUNE_JOB_STATE(KESTRUNE_FIELD_NAME) error,
                       (failure, "failure", core::json::kSkipNone), started_at_ms, updated_at_ms, resumable)
KESTRUNE_RECORD_FIELDS(EndpointInfo, model_id, url, port, pid, started_at_ms, status, context_tokens, chat_model_id,
                       launch_args)
KESTRUNE_RECORD_FIELDS(ModelLogEntry, at_ms, level, message)
KESTRUNE_RECORD_FIELDS(GpuInfo, name, memory_bytes, driver, backend, compatible)
KESTRUNE_RECORD_FIELDS(HardwareProfile, platform, os_version, cpu_model, cpu_threads, memory_bytes, gpus,
                       cuda_available, support, reason, checked_at_ms)
KESTRUNE_RECORD_FIELDS(MemoryEstimate, model_id, quantization, context_tokens, estimated_memory_bytes,
                       available_memory_bytes, fits_device, reason)

std::string model_log_line(const ModelLogEntry& entry) {
    return core::json::to_text(entry) + "\n";
}

}  // namespace kestrune::local_models
