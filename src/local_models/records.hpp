// The records of the local-model tree: what "manifest.json", "parameters.json", "runtime.json",
// "activity.json", "endpoint.json" and the model logs hold, and what the local-model commands
// answer. Each is written in member order (pretty in files, compact in replies and log lines; an
// absent value as null) and read strictly: a missing required member, a member given twice, a
// wrong type or range, or an installed-model status outside its three words rejects the whole
// text; members the record does not know are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/failure.hpp"
#include "core/field_list.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace kestrune::local_models {

// The launch parameters of one model.
struct ModelParameters {
    // The quantization to run, such as "Q4_K_M".
    std::string quantization;
    uint32_t context_tokens = 0;
    // Type of the key and value cache; the interface offers "f16" and "q8", any text is kept.
    std::string kv_cache_type;
    // Image input wanted (adds to the memory estimate; needs a projector at start).
    bool vision = false;
    // Multi-token prediction wanted (adds to the memory estimate).
    bool mtp = false;
    // Absent: the server's own choice.
    std::optional<std::string> chat_template;

    bool operator==(const ModelParameters&) const = default;
};
KESTRUNE_RECORD(ModelParameters)

enum class InstalledModelStatus { verified, missing, corrupt };
KESTRUNE_ENUM_TEXTS(InstalledModelStatus, kInstalledModelStatuses, parse_installed_model_status, "verified", "missing",
                    "corrupt")

// One downloaded model file, as listed in "manifest.json".
struct InstalledModel {
    std::string model_id;
    std::string quantization;
    // The file's full path as it was when the download completed.
    std::string file_path;
    uint64_t file_size_bytes = 0;
    // 64 lower-case hexadecimal digits; absent when the file could not be read at that moment.
    std::optional<std::string> sha256;
    uint64_t installed_at_ms = 0;
    // As of the last write; every listing works it out afresh.
    InstalledModelStatus status = InstalledModelStatus::verified;
    ModelParameters parameters;
};
KESTRUNE_RECORD(InstalledModel)

// "runtime.json": the installed llama.cpp runtime.
struct RuntimeManifest {
    std::string version;
    // Full path of the server program.
    std::string executable;
    uint64_t installed_at_ms = 0;
    // The server program's SHA-256 (64 lower-case hexadecimal digits) as installed; a start
    // refuses a program that no longer matches it. Absent in files of older installs.
    std::optional<std::string> executable_sha256;
};
KESTRUNE_RECORD(RuntimeManifest)

// "bundled-runtime.json" inside a runtime archive; only its version is read.
struct BundledRuntimeManifest {
    std::string version;
};
KESTRUNE_RECORD(BundledRuntimeManifest)

// One download or runtime install job in "activity.json". kind, phase and status are free text
// on reading.
// The fields of a job's state that its activity record and its progress events share. The
// percentage runs from 0 to 100 when the total is known; the status is "queued", "running",
// "complete", "cancelled", "error" or (a record only) "stale".
#define KESTRUNE_JOB_STATE(F)                 \
    F(std::string, phase, )                   \
    F(uint64_t, downloaded_bytes, 0)          \
    F(std::optional<uint64_t>, total_bytes, ) \
    F(std::optional<float>, percentage, )     \
    F(std::string, status, )

struct LocalModelActivity {
    // "download", "runtime", or "unknown" for a job that ended without a record.
    std::string kind;
    std::string task_id;
    std::optional<std::string> model_id;
    KESTRUNE_JOB_STATE(KESTRUNE_FIELD_MEMBER)
    std::optional<std::string> error;
    uint64_t started_at_ms = 0;
    uint64_t updated_at_ms = 0;
    // A retry can continue from a kept partial file.
    bool resumable = false;
    // What failed, as data, beside the error's text when it is known (a cancel, a server that
    // never answered, a job an earlier run left unfinished). Written only when present, and
    // absent from records kept before it was.
    std::optional<core::Failure> failure;
};
KESTRUNE_RECORD(LocalModelActivity)

// "endpoint.json": the running local model server.
struct EndpointInfo {
    std::string model_id;
    std::string url;
    uint16_t port = 0;
    std::optional<uint32_t> pid;
    uint64_t started_at_ms = 0;
    // "starting", "running" or "stale".
    std::string status;
    uint32_t context_tokens = 0;
    std::optional<std::string> chat_model_id;
    std::vector<std::string> launch_args;
};
KESTRUNE_RECORD(EndpointInfo)

// One line of a model's log.
struct ModelLogEntry {
    uint64_t at_ms = 0;
    // "info" or "error".
    std::string level;
    std::string message;
};
KESTRUNE_RECORD(ModelLogEntry)

// One graphics card of the hardware profile.
struct GpuInfo {
    // "Unknown GPU" when the system names none.
    std::string name;
    std::optional<uint64_t> memory_bytes;
    std::optional<std::string> driver;
    std::string backend;
    bool compatible = true;
};
KESTRUNE_RECORD(GpuInfo)

enum class HardwareSupport { full, partial, unsupported };
KESTRUNE_ENUM_TEXTS(HardwareSupport, kHardwareSupports, parse_hardware_support, "full", "partial", "unsupported")

// What the machine offers local models (the reply of local_model_hardware).
struct HardwareProfile {
    std::string platform;
    std::string os_version;
    std::string cpu_model;
    uint64_t cpu_threads = 1;
    // Absent when the system does not say.
    std::optional<uint64_t> memory_bytes;
    std::vector<GpuInfo> gpus;
    bool cuda_available = false;
    HardwareSupport support = HardwareSupport::full;
    std::optional<std::string> reason;
    int64_t checked_at_ms = 0;
};
KESTRUNE_RECORD(HardwareProfile)

// The memory a catalogue model needs with given parameters, against the machine's memory.
struct MemoryEstimate {
    std::string model_id;
    // The catalogue quantization whose size was used.
    std::string quantization;
    uint32_t context_tokens = 0;
    uint64_t estimated_memory_bytes = 0;
    // The whole physical memory (not the budget); absent when unknown.
    std::optional<uint64_t> available_memory_bytes;
    bool fits_device = true;
    std::optional<std::string> reason;
};
KESTRUNE_RECORD(MemoryEstimate)

// "parameters.json": stored launch parameters by model id.
using StoredParameters = std::map<std::string, ModelParameters>;

// The pretty form of the files: two spaces a level, no line feed at the end, "[]" and "{}" when
// empty.
template <class T>
std::string pretty_json(const T& value) {
    return core::json::to_text(value, 2);
}

// A log line: the compact entry followed by one line feed (a line feed inside a text is escaped).
std::string model_log_line(const ModelLogEntry& entry);

}  // namespace kestrune::local_models
